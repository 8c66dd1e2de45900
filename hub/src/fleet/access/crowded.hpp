#pragma once

// The answer to a signed-in request whose credential holds as many
// connections as one may, as a connection past its address's limit is
// answered: 503 with a short text, the connection closed after it.

#include <string_view>

#include "http/exchange.hpp"

namespace hub::fleet::access::crowded {

inline constexpr std::string_view kText = "Too many connections with this credential.";
// Past what credentials with fewer rights than the operator's may hold
// together.
inline constexpr std::string_view kReservedText =
    "Too many connections with read-only, agent and builder credentials.";

// The listener did not keep the request's connection for its credential.
inline bool refused(http::Keeping kept) {
    return kept == http::Keeping::Crowded || kept == http::Keeping::Reserved;
}

// The answer to a request refused so (Crowded or Reserved).
http::Response answer(unsigned version, http::Keeping kept = http::Keeping::Crowded);

}  // namespace hub::fleet::access::crowded
