#pragma once

// Sign-in attempts in access.login_attempts: the throttle counts the rows
// that are neither signed in nor refused, per client address.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fleet/events/ids.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::access::store::attempts {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;
using AttemptId = events::Id<struct AttemptTag>;

// How far back the failures of an address are read.
inline constexpr std::chrono::seconds failure_look_back{1800};

struct Started {
    AttemptId id;
    Instant at;
    asio::ip::address client;  // canonical: an IPv4-mapped address as IPv4
};

// An IPv4-mapped IPv6 address as its IPv4 address; anything else unchanged.
asio::ip::address canonical(const asio::ip::address& address);

// Inserts the row on a pooled connection of its own, committed at once.
asio::awaitable<pg::Result<Started>> start_attempt(pg::Pool pool, Instant at, std::string username,
                                                   asio::ip::address client);
// The address's failures in (at - 1800 s, at], oldest first, without `current`.
asio::awaitable<pg::Result<std::vector<Instant>>> failures(pg::Executor db,
                                                           asio::ip::address client, Instant at,
                                                           AttemptId current);
asio::awaitable<pg::Result<void>> finish_attempt(pg::Executor db, AttemptId id, bool refused);

}  // namespace hub::fleet::access::store::attempts
