#pragma once

// The reads of the checks schema that the device standing uses: each binds
// the device ids as one array and runs one statement on the pool.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <unordered_map>
#include <vector>

#include "fleet/checks/error.hpp"
#include "fleet/checks/status.hpp"
#include "fleet/checks/uptime.hpp"
#include "pg/pool.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::store {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, Error>;

// One standing per check of those devices.
asio::awaitable<Result<std::vector<status::Standing>>> standings(pg::Pool pool,
                                                                 std::vector<DeviceId> devices);

// The address of each device's ICMP, TCP or TLS check with the latest last
// beat (the smaller id on a tie); devices without one are absent.
asio::awaitable<Result<std::unordered_map<DeviceId, scalars::IpAddr>>> resolved_ips(
    pg::Pool pool, std::vector<DeviceId> devices);

namespace uptime {
// Per device, the sums of its checks other than groups over the buckets
// start <= bucket < end of the resolution's table.
asio::awaitable<Result<std::unordered_map<DeviceId, checks::uptime::Tally>>> tallies(
    pg::Pool pool, checks::uptime::Resolution resolution, std::vector<DeviceId> devices,
    checks::uptime::Instant start, checks::uptime::Instant end);
}  // namespace uptime

}  // namespace hub::fleet::checks::store
