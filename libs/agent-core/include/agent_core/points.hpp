#pragma once

// What an agent and the hub's collector measure: the twenty metric kinds,
// the identity of a series, one sample with its value rules and the values
// of one series within a pushed point.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace agent_core::points {

// In this order, which is also the first level of the series order; the
// stored word of each is its lower-case name.
enum class MetricKind : std::uint8_t {
    CpuPercent,
    MemoryPercent,
    MemoryBytes,
    DiskPercent,
    DiskBytes,
    NetworkInBps,
    NetworkOutBps,
    UptimeSeconds,
    Load1,
    Load5,
    Load15,
    GpuPercent,
    VramPercent,
    VramBytes,
    GpuTemperatureC,
    GpuPowerW,
    GpuMemoryBytes,
    DiskReadBps,
    DiskWriteBps,
    DiskBusyPercent,
};
inline constexpr std::size_t kMetricKinds = 20;

std::string_view as_str(MetricKind kind);
// Exact, case-sensitive matches only.
std::optional<MetricKind> metric_kind_from_str(std::string_view stored);

// Per GPU, labelled with the GPU's index.
bool is_gpu(MetricKind kind);
// Labelled with a mount point, an interface or a drive name.
bool is_labelled(MetricKind kind);
// Capped at 100.
bool is_percent(MetricKind kind);

// GPU indexes a series or sample may carry are below this.
inline constexpr std::uint8_t kGpuLimit = 64;
inline constexpr std::size_t kLabelMaxBytes = 128;

// The identity of one series of one device. Ordered by kind, then label,
// then GPU index, an absent field before a present one.
struct SeriesKey {
    MetricKind kind = MetricKind::CpuPercent;
    std::optional<std::string> label;
    std::optional<std::uint8_t> gpu;

    // Nothing unless the label is present exactly for the labelled kinds
    // (1 to 128 bytes, no control character) and the index exactly for the
    // GPU kinds (below 64).
    static std::optional<SeriesKey> make(MetricKind kind, std::optional<std::string> label,
                                         std::optional<std::uint8_t> gpu);

    friend bool operator==(const SeriesKey&, const SeriesKey&) = default;
    friend auto operator<=>(const SeriesKey&, const SeriesKey&) = default;
    // Spelled out for maps: libc++ 16 (the fuzz build's) compares no texts
    // three-way, which leaves the defaulted one above deleted there.
    friend bool operator<(const SeriesKey& a, const SeriesKey& b) {
        return std::tie(a.kind, a.label, a.gpu) < std::tie(b.kind, b.label, b.gpu);
    }
};

// One value of one series.
struct Sample {
    MetricKind kind = MetricKind::CpuPercent;
    // The mount point, interface or drive name, the GPU index in decimal for
    // a GPU kind, empty for the others.
    std::string label;
    std::optional<std::uint8_t> gpu_index;  // exactly for samples made by gpu()
    double value = 0;

    // Nothing for a GPU kind or a refused value; the label is taken as given.
    static std::optional<Sample> make(MetricKind kind, std::string label, double value);
    // Nothing for any other kind, an index of 64 or more, or a refused value.
    static std::optional<Sample> gpu(MetricKind kind, std::uint8_t index, double value);

    friend bool operator==(const Sample&, const Sample&) = default;
};

// The values of one series within one pushed point.
struct Summary {
    double mean = 0;
    std::optional<double> max;
    friend bool operator==(const Summary&, const Summary&) = default;
};

}  // namespace agent_core::points
