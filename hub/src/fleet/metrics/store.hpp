#pragma once

// The metrics store's reads: the newest sample of each series in a window,
// the stored drives and GPUs of devices, the chart rows of one device, and
// which devices lack a fresh agent. Each is one statement on the pool,
// outside any transaction.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fleet/metrics/error.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics::store {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, Error>;

namespace latest {

struct LatestRow {
    DeviceId device_id;
    std::string kind;
    std::string label;
    Instant at{};
    double value = 0;
    std::optional<std::int32_t> gpu_index;
    std::optional<std::string> gpu_name;
    std::optional<std::string> gpu_vendor;
    std::optional<bool> gpu_has_vram;
};

// Unreadable for a kind or vendor word the hub does not know.
Result<Latest> try_from(LatestRow row);

// The newest sample in [now - window, now] of each series of those devices
// and kinds; a vram_percent series only of a GPU recorded with VRAM.
asio::awaitable<Result<std::vector<Latest>>> latest(pg::Pool pool, std::vector<DeviceId> devices,
                                                    std::vector<MetricKind> kinds, Instant now,
                                                    std::chrono::seconds window);

}  // namespace latest

namespace drives {

// Each device's drives in byte order of the name; devices without none.
asio::awaitable<Result<std::unordered_map<DeviceId, std::vector<Drive>>>> drives(
    pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace drives

namespace gpus {

struct GpuRow {
    DeviceId device_id;
    std::int32_t index = 0;
    std::string name;
    std::string vendor;
    bool has_vram = true;
};

Result<Gpu> try_from(const GpuRow& row);

// Ordered by device and index.
asio::awaitable<Result<std::vector<GpuRow>>> gpus(pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace gpus

namespace chart {

struct ChartRow {
    MetricSeriesId series_id;
    std::string kind;
    std::string label;
    std::optional<std::int32_t> gpu_index;
    std::optional<std::string> gpu_name;
    Instant at{};
    double value = 0;
    double min = 0;
    double max = 0;
};

// One row per series and bin, by kind, label, series and bin.
asio::awaitable<Result<std::vector<ChartRow>>> chart(pg::Pool pool, DeviceId device,
                                                     ChartWindow window);

}  // namespace chart

namespace rows {

// Consecutive rows of one series make one series; Unreadable for a kind
// word the hub does not know.
Result<std::vector<MetricSeries>> chart_of(const std::vector<chart::ChartRow>& rows);

}  // namespace rows

namespace stale {

// Those of the devices with no agent row whose last batch is recorded and
// that carries no stale mark.
asio::awaitable<Result<std::unordered_set<DeviceId>>> without_fresh_agent(
    pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace stale

}  // namespace hub::fleet::metrics::store
