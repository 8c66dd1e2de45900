#pragma once

// The answer to a signed-in request whose credential holds as many
// connections as one may, as a connection past its address's limit is
// answered: 503 with a short text, the connection closed after it.

#include <string_view>

#include "http/exchange.hpp"

namespace hub::fleet::access::crowded {

inline constexpr std::string_view kText = "Too many connections with this credential.";

http::Response answer(unsigned version);

}  // namespace hub::fleet::access::crowded
