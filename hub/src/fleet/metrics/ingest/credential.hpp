#pragma once

// The agent token of a renewal or push, from its one Authorization header.

#include <optional>

#include "agent_core/wire/secrets.hpp"
#include "http/exchange.hpp"

namespace hub::fleet::metrics::ingest::credential {

// "Bearer" in any letter case, one space, the token (white space around it
// trimmed); nothing for no header, two headers, a byte outside visible
// ASCII and tab, or a text that is no agent token.
std::optional<agent_core::wire::AgentToken> bearer(const http::RequestHead& head);

}  // namespace hub::fleet::metrics::ingest::credential
