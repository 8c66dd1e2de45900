#pragma once

// The status read of the hub host's mesh node: one plain HTTP GET through
// the LocalAPI proxy, its body read to at most 1 MiB, all within 10 seconds.
// The read is unauthenticated and in clear, so it goes only to a proxy on
// loopback or on the hub's own container networks.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "fleet/vpn/error.hpp"
#include "fleet/vpn/peers.hpp"

namespace hub::fleet::vpn::localapi {

inline constexpr std::chrono::seconds kLimit{10};
inline constexpr std::size_t kBodyLimit = 1'048'576;
inline constexpr std::string_view kTarget = "/localapi/v0/status?peers=true";

// Loopback, or 172.30.0.0/16: where the hub's own proxy may stand.
bool proxy_address(const IpAddr& a);

// `proxy` is the setting's host and port. Request, Status, Refused,
// TooLong or Unreadable on failure.
boost::asio::awaitable<std::expected<peers::Status, Error>> status(
    std::string proxy, std::chrono::steady_clock::duration limit = kLimit);

}  // namespace hub::fleet::vpn::localapi
