#pragma once

// The answer to a signed-in request whose credential holds as many
// connections as one may, as a connection past its address's limit is
// answered: 503 with a short text, the connection closed after it.

#include <string_view>

#include "http/caller.hpp"
#include "http/exchange.hpp"

namespace hub::fleet::access::crowded {

inline constexpr std::string_view kText = "Too many connections with this credential.";
// Past the share of the table that credentials of one kind with fewer
// rights than the operator's may hold together: the text names that kind.
inline constexpr std::string_view kReadOnlyText = "Too many connections with read-only keys.";
inline constexpr std::string_view kAgentText = "Too many connections with agents' keys.";
inline constexpr std::string_view kBuilderText =
    "Too many connections with build computers' tokens.";
std::string_view reserved_text(http::Share share);

// The listener did not keep the request's connection for its credential.
inline bool refused(http::Keeping kept) {
    return kept == http::Keeping::Crowded || kept == http::Keeping::Reserved;
}

// The answer to a request refused so (Crowded, or Reserved for the kind of
// `credential`).
http::Response answer(unsigned version, http::Keeping kept, const http::Credential& credential);

}  // namespace hub::fleet::access::crowded
