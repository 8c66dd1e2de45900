#pragma once

// A check's target text turned into the addresses a probe may reach: names
// resolved, the requested family kept, and every address the outgoing
// policy refuses left out.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::resolve {

using outcome::Failure;
using outcome::IpAddr;

enum class Family : std::uint8_t { Any, V4, V6 };

// The permitted addresses of the requested family in the resolver's order,
// never empty; else Unresolved (UnresolvedInTime for a look-up that ran out
// of its time), NoAddress or NotPermitted (in that order of checking).
boost::asio::awaitable<std::expected<std::vector<IpAddr>, Failure>> allowed_addresses(
    std::string target, Family family, ProbeEnv env);

// Every address of `host` with `port`, refused whole (NotPermitted) when the
// policy refuses any one of them; Unresolved (or UnresolvedInTime) when the
// name gives nothing.
// For fetches that must not quietly land elsewhere than the name says.
boost::asio::awaitable<std::expected<std::vector<targets::SocketAddr>, Failure>> resolve_checked(
    std::string host, std::uint16_t port, ProbeEnv env);

}  // namespace hub::fleet::checks::probe::resolve
