#pragma once

// The checks area's reads for the device standing: each device's shown
// status at an instant, its uptime over a window, and the address its
// network checks last resolved.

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

namespace hub::fleet::checks {

namespace asio = boost::asio;

// Three reads, each on its own pooled connection: the standings of those
// devices, their records (tags and maintenance flags) and the windows in
// force at `now`. Every requested id gets an entry.
asio::awaitable<std::expected<std::unordered_map<DeviceId, status::Status>, Error>> statuses(
    pg::Pool pool, uptime::Instant now, std::vector<DeviceId> devices);

// The ratio of each device that counted beats in the window before `now`.
asio::awaitable<std::expected<std::unordered_map<DeviceId, double>, Error>> uptimes(
    pg::Pool pool, std::vector<DeviceId> devices, uptime::UptimeWindow window, uptime::Instant now);

// The check with that id; NotFound naming it when there is none.
asio::awaitable<std::expected<store::rows::Check, Error>> get(pg::Pool pool, CheckId id);

asio::awaitable<std::expected<std::unordered_map<DeviceId, scalars::IpAddr>, Error>> resolved_ips(
    pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace hub::fleet::checks
