#pragma once

// The reads of the checks schema: whole checks by id, by device and by push
// token digest, group members, and what the device standing uses. Each runs
// one statement; device lists are bound as one array.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <unordered_map>
#include <vector>

#include "fleet/checks/error.hpp"
#include "fleet/checks/status.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/checks/uptime.hpp"
#include "pg/pool.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::store {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, Error>;

// The check; NotFound naming it when there is no row.
asio::awaitable<Result<rows::Check>> fetch(pg::Executor db, CheckId id);
// As fetch, the row locked until the caller's transaction ends.
asio::awaitable<Result<rows::Check>> fetch_for_update(pg::Executor tx, CheckId id);
// The members of a group in ascending id order, each row locked.
asio::awaitable<Result<std::vector<CheckId>>> children_for_update(pg::Executor tx, CheckId group);
// The checks of those ids that exist, in no order.
asio::awaitable<Result<std::vector<rows::Check>>> by_ids(pg::Pool pool, std::vector<CheckId> ids);
// Every check of those devices by device, then name bytewise, then id.
asio::awaitable<Result<std::vector<rows::Check>>> by_devices(pg::Pool pool,
                                                             std::vector<DeviceId> devices);
// The row whose push token has this digest, if any.
asio::awaitable<Result<std::optional<rows::CheckRow>>> by_push_digest(pg::Pool pool,
                                                                      std::string digest);

// At most `limit` unpaused checks other than groups whose due time is
// missing or has come, missing first, then by due time and id. One row that
// does not convert fails the whole read.
asio::awaitable<Result<std::vector<rows::Due>>> due(pg::Pool pool, pg::Timestamp now,
                                                    std::int64_t limit);
// The devices of the checks with a heartbeat at or after `since`.
asio::awaitable<Result<std::vector<DeviceId>>> devices_beaten_since(pg::Pool pool,
                                                                    pg::Timestamp since);

// The device of each listed check that exists.
asio::awaitable<Result<std::vector<std::pair<CheckId, DeviceId>>>> devices_of(
    pg::Pool pool, std::vector<CheckId> checks);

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
// Per check, the sums of its own rows over the buckets start <= bucket < end.
asio::awaitable<Result<std::unordered_map<CheckId, checks::uptime::Tally>>> check_tallies(
    pg::Pool pool, checks::uptime::Resolution resolution, std::vector<CheckId> checks,
    checks::uptime::Instant start, checks::uptime::Instant end);
}  // namespace uptime

}  // namespace hub::fleet::checks::store
