#pragma once

// Where the hub may listen: never on an unspecified or public address, and
// plain HTTP only on loopback.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>

#include "fleet/access/listen/error.hpp"

namespace hub::fleet::access::listen::bind {

// An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
asio::ip::address canonical(const asio::ip::address& address);

// What a client address counts as for the per-address bounds: an IPv4
// address (mapped or not) as itself, an IPv6 address as its /64, the least
// one client is handed, so that a client cannot pass for 2^64 clients.
asio::ip::address counted(const asio::ip::address& address);

std::expected<void, Error> check_bind(const asio::ip::address& address, bool tls);

// Binds exactly `endpoint` (no name resolution, no second attempt).
std::expected<asio::ip::tcp::acceptor, Error> bind(const asio::any_io_executor& executor,
                                                   const asio::ip::tcp::endpoint& endpoint);

}  // namespace hub::fleet::access::listen::bind
