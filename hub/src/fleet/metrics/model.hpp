#pragma once

// What the hub knows of a device's resources, as the metrics area hands it
// out: metric kinds and their stored words, chart ranges, GPUs, the latest
// readings summary, chart series and the storage view.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/points.hpp"
#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/gpu.hpp"
#include "ids.hpp"

namespace hub::fleet::metrics {

using ids::DeviceId;
using ids::MetricSeriesId;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// One definition each, shared with the agent and the collector: the kinds in
// their fixed order with their stored words, GPU vendors, drive kinds and
// drives.
using agent_core::points::as_str;
using agent_core::points::kMetricKinds;
using agent_core::points::metric_kind_from_str;
using agent_core::points::MetricKind;
using agent_core::readings::drives::as_str;
using agent_core::readings::drives::Drive;
using agent_core::readings::drives::drive_kind_from_str;
using agent_core::readings::drives::DriveKind;
using agent_core::readings::gpu::as_str;
using agent_core::readings::gpu::gpu_vendor_from_str;
using agent_core::readings::gpu::GpuVendor;

std::string_view graphql_name(MetricKind kind);

enum class MetricRange : std::uint8_t { Hour, Day, Week };
std::optional<MetricRange> metric_range_from_graphql(std::string_view name);

std::string_view graphql_name(GpuVendor vendor);

struct Gpu {
    std::int32_t index = 0;
    std::string name;
    GpuVendor vendor = GpuVendor::Nvidia;
    bool has_vram = true;
    friend bool operator==(const Gpu&, const Gpu&) = default;
};

// One device's card figures from its newest samples.
struct Readings {
    Instant at{};
    std::optional<double> cpu_percent;
    std::optional<double> memory_percent;
    std::optional<double> disk_percent;
    std::optional<std::string> disk_mount;
    std::int32_t other_drives = 0;
    std::optional<double> vram_percent;
    std::optional<Gpu> vram_gpu;
};

// The newest sample of one series.
struct Latest {
    DeviceId device;
    MetricKind kind = MetricKind::CpuPercent;
    std::string label;
    Instant at{};
    double value = 0;
    std::optional<Gpu> gpu;
};

struct MetricPoint {
    Instant at{};
    double value = 0;
    std::optional<double> min;
    std::optional<double> max;
};

struct MetricSeries {
    MetricKind kind = MetricKind::CpuPercent;
    std::string label;  // as a chart shows it
    std::optional<std::int32_t> gpu_index;
    std::vector<MetricPoint> points;  // oldest first
};

// Which aggregates a chart reads, binned how wide, from and to when (both
// included).
struct ChartWindow {
    std::chrono::seconds step{60};
    Instant from{};
    Instant to{};
    bool hourly = false;
};

std::string_view graphql_name(DriveKind kind);

struct Mount {
    std::string path;
    std::optional<double> used_bytes;
    std::optional<double> size_bytes;
    std::optional<double> percent;
};

// One row of the storage section: a drive on record, or (without a name)
// a mount on no known drive.
struct StorageDrive {
    std::optional<std::string> name;
    std::optional<DriveKind> kind;
    std::optional<double> size_bytes;
    bool mounted = false;
    std::vector<Mount> mounts;
    std::optional<double> read_bps;
    std::optional<double> write_bps;
    std::optional<double> busy_percent;
};

struct Storage {
    std::vector<StorageDrive> drives;
};

// One value of a collection as it was stored.
struct MetricSample {
    MetricKind kind = MetricKind::CpuPercent;
    std::string label;  // as stored: a GPU series' is its index
    double value = 0;
};

// What one collection or agent batch stored for a device, with the device's
// readings right after it: the live feed's item.
struct MetricsAdded {
    // Lower-case and hyphenated: subscribers compare it as text.
    std::string device_id;
    Instant at{};
    std::vector<MetricSample> samples;
    Readings readings;
};

}  // namespace hub::fleet::metrics
