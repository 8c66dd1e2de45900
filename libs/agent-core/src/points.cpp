/*
 * Decides which metric values and series keys may exist. Sample::make and Sample::gpu split the
 * kinds between them and pass each value through checked_value, while SeriesKey::make checks that
 * label and GPU index fit the kind. These rest on the predicates is_gpu, is_labelled and
 * is_percent, so a kind's class there decides how it is treated everywhere else in this code. The
 * functions keep no state, and a refusal is an empty optional.
 */
#include "agent_core/points.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

namespace agent_core::points {

namespace {

// Indexed by the value of MetricKind, so the words must follow the order of its enumerators. A
// word too many does not compile, but one too few leaves an empty entry at the end.
constexpr std::array<std::string_view, kMetricKinds> kWords{
    "cpu_percent",    "memory_percent",   "memory_bytes",   "disk_percent",   "disk_bytes",
    "network_in_bps", "network_out_bps",  "uptime_seconds", "load_1",         "load_5",
    "load_15",        "gpu_percent",      "vram_percent",   "vram_bytes",     "gpu_temperature_c",
    "gpu_power_w",    "gpu_memory_bytes", "disk_read_bps",  "disk_write_bps", "disk_busy_percent",
};

constexpr double kTemperatureMax = 1000;
constexpr double kPowerMax = 10000;
constexpr double kPercentMax = 100;

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
bool label_acceptable(std::string_view label) {
    if (label.empty() || label.size() > kLabelMaxBytes) {
        return false;
    }
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        if (is_control(c)) {
            return false;
        }
        // In UTF-8 the byte C2 only ever starts a character, so this test cannot hit the middle of
        // another one. C2 85 is refused, while C2 A0 passes.
        if (c == 0xc2 && i + 1 < label.size()) {
            const auto n = static_cast<unsigned char>(label[i + 1]);
            if (n >= 0x80 && n <= 0x9f) {
                return false;
            }
        }
    }
    return true;
}

// Finite, sign bit clear (so -0.0 is refused too), within the kind's bound;
// a percent above 100 becomes 100.
std::optional<double> checked_value(MetricKind kind, double value) {
    if (!std::isfinite(value) || std::signbit(value)) {
        return std::nullopt;
    }
    // The bound itself is allowed: 1000 passes and 1000.5 is refused, whereas a percent of 100.5
    // is kept as 100.
    if (kind == MetricKind::GpuTemperatureC && value > kTemperatureMax) {
        return std::nullopt;
    }
    if (kind == MetricKind::GpuPowerW && value > kPowerMax) {
        return std::nullopt;
    }
    if (is_percent(kind) && value > kPercentMax) {
        return kPercentMax;
    }
    return value;
}

}  // namespace

std::string_view as_str(MetricKind kind) {
    return kWords[static_cast<std::size_t>(kind)];
}

std::optional<MetricKind> metric_kind_from_str(std::string_view stored) {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (kWords[i] == stored) {
            return static_cast<MetricKind>(i);
        }
    }
    return std::nullopt;
}

bool is_gpu(MetricKind kind) {
    // A range test, so the GPU kinds must stay adjacent in the enum, with no other kind between
    // these two.
    return kind >= MetricKind::GpuPercent && kind <= MetricKind::GpuMemoryBytes;
}

bool is_labelled(MetricKind kind) {
    switch (kind) {
        case MetricKind::DiskPercent:
        case MetricKind::DiskBytes:
        case MetricKind::NetworkInBps:
        case MetricKind::NetworkOutBps:
        case MetricKind::DiskReadBps:
        case MetricKind::DiskWriteBps:
        case MetricKind::DiskBusyPercent:
            return true;
        // A kind added to the enum but not listed above counts as unlabelled, and SeriesKey::make
        // then refuses any label for it.
        default:
            return false;
    }
}

// Listing a kind here is what makes checked_value cap it at 100.
bool is_percent(MetricKind kind) {
    switch (kind) {
        case MetricKind::CpuPercent:
        case MetricKind::MemoryPercent:
        case MetricKind::DiskPercent:
        case MetricKind::GpuPercent:
        case MetricKind::VramPercent:
        case MetricKind::DiskBusyPercent:
            return true;
        default:
            return false;
    }
}

std::optional<SeriesKey> SeriesKey::make(MetricKind kind, std::optional<std::string> label,
                                         std::optional<std::uint8_t> gpu) {
    // The label must be present exactly when the kind is labelled: DiskPercent needs one such as
    // "/", and CpuPercent must come without.
    const bool label_ok =
        label ? is_labelled(kind) && label_acceptable(*label) : !is_labelled(kind);
    if (!label_ok) {
        return std::nullopt;
    }
    // The same rule for the index: a GPU kind needs one below kGpuLimit, and other kinds must have
    // none.
    if (gpu ? !is_gpu(kind) || *gpu >= kGpuLimit : is_gpu(kind)) {
        return std::nullopt;
    }
    return SeriesKey{kind, std::move(label), gpu};
}

std::optional<Sample> Sample::make(MetricKind kind, std::string label, double value) {
    if (is_gpu(kind)) {
        return std::nullopt;
    }
    auto v = checked_value(kind, value);
    if (!v) {
        return std::nullopt;
    }
    // Only kind and value are checked here; the label is stored as given.
    return Sample{kind, std::move(label), std::nullopt, *v};
}

std::optional<Sample> Sample::gpu(MetricKind kind, std::uint8_t index, double value) {
    if (!is_gpu(kind) || index >= kGpuLimit) {
        return std::nullopt;
    }
    auto v = checked_value(kind, value);
    if (!v) {
        return std::nullopt;
    }
    // The index is stored twice, as a number and as decimal text in the label, so GPU 3 has the
    // label "3". SeriesKey::make takes no label for GPU kinds.
    return Sample{kind, std::to_string(index), index, *v};
}

}  // namespace agent_core::points
