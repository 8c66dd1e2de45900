#pragma once

// The metrics area's composite reads for the device object: readings
// summaries and GPU lists for a batch of devices, which of them lack a
// fresh agent, and one device's chart series and storage section.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fleet/metrics/error.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics {

namespace asio = boost::asio;

// How old a sample may be and still count as current.
inline constexpr std::chrono::seconds kFreshness{120};

// Two statements: the latest cpu, memory, disk and VRAM percents, then the
// drives of the devices that got a summary. A device without any of those
// sampled in the window has no entry.
asio::awaitable<std::expected<std::unordered_map<DeviceId, Readings>, Error>> readings(
    pg::Pool pool, std::vector<DeviceId> devices, Instant now);

// Each device's GPUs in index order; devices without GPUs have no entry.
asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<Gpu>>, Error>> gpus(
    pg::Pool pool, std::vector<DeviceId> devices);

// Those of the devices without a fresh agent.
asio::awaitable<std::expected<std::unordered_set<DeviceId>, Error>> stale_agents(
    pg::Pool pool, std::vector<DeviceId> devices);

// One statement over the range's aggregates, binned in the database.
asio::awaitable<std::expected<std::vector<MetricSeries>, Error>> series(pg::Pool pool,
                                                                        DeviceId device,
                                                                        MetricRange range,
                                                                        Instant now);

// The latest storage readings, then the drives.
asio::awaitable<std::expected<Storage, Error>> storage_of(pg::Pool pool, DeviceId device,
                                                          Instant now);

}  // namespace hub::fleet::metrics
