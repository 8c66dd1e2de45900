#pragma once

// Admission to the session routes: the ticket is read from the WebSocket
// request's query ("token=" as sent, no decoding) and redeemed for the
// request's client address. Every failure is the same 403, whatever its
// cause.

#include <boost/beast/http/status.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "fleet/sessions/live.hpp"
#include "http/router.hpp"

namespace hub::fleet::sessions::admission {

// The value of the first "token=" part of a raw query, unchanged.
std::optional<std::string_view> token_of(std::string_view target);

std::expected<live::Redeemed, boost::beast::http::status> redeem(const live::Live& live,
                                                                 const http::Request& request,
                                                                 Instant now,
                                                                 std::string_view route_path);

}  // namespace hub::fleet::sessions::admission
