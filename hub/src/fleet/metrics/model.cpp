#include "fleet/metrics/model.hpp"

#include <array>
#include <utility>

namespace hub::fleet::metrics {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, kMetricKinds> kKinds{{
    {"cpu_percent", "CPU_PERCENT"},
    {"memory_percent", "MEMORY_PERCENT"},
    {"memory_bytes", "MEMORY_BYTES"},
    {"disk_percent", "DISK_PERCENT"},
    {"disk_bytes", "DISK_BYTES"},
    {"network_in_bps", "NETWORK_IN_BPS"},
    {"network_out_bps", "NETWORK_OUT_BPS"},
    {"uptime_seconds", "UPTIME_SECONDS"},
    {"load_1", "LOAD_1"},
    {"load_5", "LOAD_5"},
    {"load_15", "LOAD_15"},
    {"gpu_percent", "GPU_PERCENT"},
    {"vram_percent", "VRAM_PERCENT"},
    {"vram_bytes", "VRAM_BYTES"},
    {"gpu_temperature_c", "GPU_TEMPERATURE_C"},
    {"gpu_power_w", "GPU_POWER_W"},
    {"gpu_memory_bytes", "GPU_MEMORY_BYTES"},
    {"disk_read_bps", "DISK_READ_BPS"},
    {"disk_write_bps", "DISK_WRITE_BPS"},
    {"disk_busy_percent", "DISK_BUSY_PERCENT"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kVendors{{
    {"nvidia", "NVIDIA"},
    {"amd", "AMD"},
    {"intel", "INTEL"},
    {"apple", "APPLE"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDriveKinds{{
    {"nvme", "NVME"},
    {"ssd", "SSD"},
    {"hdd", "HDD"},
    {"disk", "DISK"},
}};

template <class E, std::size_t N>
std::optional<E> find_stored(const std::array<std::pair<std::string_view, std::string_view>, N>& t,
                             std::string_view stored) {
    for (std::size_t i = 0; i < N; ++i) {
        if (t[i].first == stored) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view as_str(MetricKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].first;
}

std::string_view graphql_name(MetricKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].second;
}

std::optional<MetricKind> metric_kind_from_str(std::string_view stored) {
    return find_stored<MetricKind>(kKinds, stored);
}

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

std::string_view as_str(GpuVendor vendor) {
    return kVendors[static_cast<std::size_t>(vendor)].first;
}

std::string_view graphql_name(GpuVendor vendor) {
    return kVendors[static_cast<std::size_t>(vendor)].second;
}

std::optional<GpuVendor> gpu_vendor_from_str(std::string_view stored) {
    return find_stored<GpuVendor>(kVendors, stored);
}

std::string_view as_str(DriveKind kind) {
    return kDriveKinds[static_cast<std::size_t>(kind)].first;
}

std::string_view graphql_name(DriveKind kind) {
    return kDriveKinds[static_cast<std::size_t>(kind)].second;
}

std::optional<DriveKind> drive_kind_from_str(std::string_view stored) {
    return find_stored<DriveKind>(kDriveKinds, stored);
}

}  // namespace hub::fleet::metrics
