/*
 * Translates between the metrics enums and their GraphQL words: kinds, vendors and drive kinds go
 * out by table position, while a chart range comes in by comparing words.
 */
#include "fleet/metrics/model.hpp"

#include <array>

namespace hub::fleet::metrics {

namespace {

// The order must match MetricKind's enumerators. One word too few still compiles and leaves the
// last entry empty; one too many does not compile.
constexpr std::array<std::string_view, kMetricKinds> kKinds{{
    "CPU_PERCENT",    "MEMORY_PERCENT",   "MEMORY_BYTES",   "DISK_PERCENT",   "DISK_BYTES",
    "NETWORK_IN_BPS", "NETWORK_OUT_BPS",  "UPTIME_SECONDS", "LOAD_1",         "LOAD_5",
    "LOAD_15",        "GPU_PERCENT",      "VRAM_PERCENT",   "VRAM_BYTES",     "GPU_TEMPERATURE_C",
    "GPU_POWER_W",    "GPU_MEMORY_BYTES", "DISK_READ_BPS",  "DISK_WRITE_BPS", "DISK_BUSY_PERCENT",
}};

constexpr std::array<std::string_view, 4> kVendors{{
    "NVIDIA",
    "AMD",
    "INTEL",
    "APPLE",
}};

constexpr std::array<std::string_view, 4> kDriveKinds{{
    "NVME",
    "SSD",
    "HDD",
    "DISK",
}};

}  // namespace

// The index is not checked, so the kind must be a declared enumerator.
std::string_view graphql_name(MetricKind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

// The match is exact and case-sensitive: "DAY" gives Day, "day" gives nothing.
std::optional<MetricRange> metric_range_from_graphql(std::string_view name) {
    if (name == "HOUR") {
        return MetricRange::Hour;
    }
    if (name == "DAY") {
        return MetricRange::Day;
    }
    if (name == "WEEK") {
        return MetricRange::Week;
    }
    return std::nullopt;
}

std::string_view graphql_name(GpuVendor vendor) {
    return kVendors[static_cast<std::size_t>(vendor)];
}

std::string_view graphql_name(DriveKind kind) {
    return kDriveKinds[static_cast<std::size_t>(kind)];
}

}  // namespace hub::fleet::metrics
