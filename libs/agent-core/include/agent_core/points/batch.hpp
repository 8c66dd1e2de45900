#pragma once

// The body of a push: one device's series, up to an hour of points on the
// 10-second grid, and optionally its GPUs, drives and inventory; and the
// rules by which the hub takes a batch whole or refuses it whole.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/inventory.hpp"
#include "agent_core/points.hpp"
#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/gpu.hpp"
#include "agent_core/wire.hpp"

namespace agent_core::points {

struct BatchSeries {
    std::string kind;  // a metric kind word, or any other text (kept but ignored)
    std::optional<std::string> label;
    std::optional<std::uint8_t> gpu;  // 0 to 255 as read
};

struct BatchPoint {
    wire::Instant at;
    std::vector<std::optional<double>> mean;  // one per series
    std::optional<std::vector<std::optional<double>>> max;
};

struct BatchGpu {
    std::uint8_t index = 0;  // 0 to 255 as read
    std::string name;
    readings::gpu::GpuVendor vendor = readings::gpu::GpuVendor::Nvidia;
    bool has_vram = false;
};

struct BatchDrive {
    std::string name;
    readings::drives::DriveKind kind = readings::drives::DriveKind::Disk;  // unknown words: Disk
    std::uint64_t size_bytes = 0;
    std::vector<std::string> mounts;
};

// One checked instant: the values of the series that have a key and a mean.
struct Point {
    wire::Instant at;
    std::map<SeriesKey, Summary> values;
};

struct CheckedBatch {
    std::vector<Point> points;  // oldest first
    // Absent: the agent said nothing; empty: it has none.
    std::optional<std::vector<BatchGpu>> gpus;
    std::optional<std::vector<BatchDrive>> drives;
    std::optional<inventory::Inventory> inventory;
};

struct Batch {
    wire::Uuid device{};
    std::vector<BatchSeries> series;
    std::vector<BatchPoint> points;
    std::optional<std::vector<BatchGpu>> gpus;
    std::optional<std::vector<BatchDrive>> drives;
    std::optional<inventory::BatchInventory> inventory;

    // Nothing when the body is not one readable batch.
    static std::optional<Batch> read(std::string_view body);

    // WRONG_DEVICE, MALFORMED or OUT_OF_RANGE, by the first rule broken, or
    // the batch as the hub takes it.
    static std::expected<CheckedBatch, wire::RefusalCode> check(
        Batch batch, const wire::Uuid& device, std::chrono::system_clock::time_point now);
};

// One key per series (none for a kind word outside the table), or nothing
// when the series are refused.
std::optional<std::vector<std::optional<SeriesKey>>> series_keys(
    const std::vector<BatchSeries>& series);
bool points_fit(const std::vector<BatchPoint>& points,
                const std::vector<std::optional<SeriesKey>>& keys);
bool gpus_fit(const std::optional<std::vector<BatchGpu>>& gpus);
bool drives_fit(const std::optional<std::vector<BatchDrive>>& drives);

// The stored form of a pushed drive; nothing for a drive of size 0, which
// the store does not take (a card reader without a card).
std::optional<readings::drives::Drive> drive_from(BatchDrive drive);

}  // namespace agent_core::points
