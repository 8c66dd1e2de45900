/*
 * Works out per-device figures and chart parameters from values handed in, with no I/O and no
 * state kept between calls. readings folds a flat list of latest values into one entry per device.
 * count_other_drives then adds a figure that depends on the disk mount this fold chose, so it has
 * to run second, on the same map. The window and label helpers stand alone and work from their
 * arguments.
 */
#include "fleet/metrics/summary.hpp"

#include <algorithm>
#include <compare>
#include <limits>

namespace hub::fleet::metrics {

namespace latest {

namespace {

// The total order of doubles, so NaN and signed zeros compare too.
bool greater(double a, double b) {
    // With a plain > a NaN would lose and win against nothing, and the winner would depend on the
    // order of the rows.
    return std::strong_order(a, b) == std::strong_ordering::greater;
}

bool equal(double a, double b) {
    return std::strong_order(a, b) == std::strong_ordering::equal;
}

}  // namespace

std::unordered_map<DeviceId, Readings> readings(const std::vector<Latest>& values) {
    std::unordered_map<DeviceId, Readings> out;
    for (const Latest& v : values) {
        auto [it, added] = out.try_emplace(v.device);
        Readings& r = it->second;
        // The first value seeds the instant, so the maximum below is not taken against the default
        // of a fresh entry.
        if (added) {
            r.at = v.at;
        }
        r.at = std::max(r.at, v.at);
        switch (v.kind) {
            case MetricKind::CpuPercent:
                r.cpu_percent = v.value;
                break;
            case MetricKind::MemoryPercent:
                r.memory_percent = v.value;
                break;
            case MetricKind::DiskPercent:
                // disk_mount is written together with disk_percent, so it can be dereferenced once
                // a percent is there. With /var and /home both at 91.0 the result is /home,
                // whichever comes first.
                if (!r.disk_percent || greater(v.value, *r.disk_percent) ||
                    (equal(v.value, *r.disk_percent) && v.label < *r.disk_mount)) {
                    r.disk_percent = v.value;
                    r.disk_mount = v.label;
                }
                break;
            case MetricKind::VramPercent:
                // A value skipped here has still moved `at` above.
                if (!v.gpu || !v.gpu->has_vram) {
                    break;
                }
                if (!r.vram_percent || greater(v.value, *r.vram_percent) ||
                    (equal(v.value, *r.vram_percent) && v.gpu->index < r.vram_gpu->index)) {
                    r.vram_percent = v.value;
                    r.vram_gpu = v.gpu;
                }
                break;
            default:
                break;
        }
    }
    return out;
}

void count_other_drives(std::unordered_map<DeviceId, Readings>& readings,
                        const std::unordered_map<DeviceId, std::vector<Drive>>& drives) {
    for (auto& [device, r] : readings) {
        auto found = drives.find(device);
        if (found == drives.end()) {
            continue;
        }
        std::uint64_t count = 0;
        for (const Drive& d : found->second) {
            const bool holds = r.disk_mount && std::find(d.mounts.begin(), d.mounts.end(),
                                                         *r.disk_mount) != d.mounts.end();
            if (!holds) {
                ++count;
            }
        }
        // The 64-bit count is capped before the cast, so it cannot turn negative.
        r.other_drives = static_cast<std::int32_t>(
            std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
    }
}

}  // namespace latest

namespace range {

// An Hour window at 12:34:56 floors to 12:34:00 and goes back 59 steps, so it starts at 11:35:00
// and has 60 bins, the last one partial. Day has 144 bins of ten minutes and Week 168 of an hour.
ChartWindow window(MetricRange range, Instant now) {
    using std::chrono::seconds;
    ChartWindow w;
    int before = 59;
    switch (range) {
        case MetricRange::Hour:
            w.step = seconds(60);
            before = 59;
            break;
        case MetricRange::Day:
            w.step = seconds(600);
            before = 143;
            break;
        case MetricRange::Week:
            w.step = seconds(3600);
            before = 167;
            w.hourly = true;
            break;
    }
    const auto step = std::chrono::duration_cast<Instant::duration>(w.step);
    auto since = now.time_since_epoch();
    auto floored = since - (since % step);
    // The remainder takes the sign of the dividend: 30 s before the epoch with a 60 s step leaves
    // -30, which floors to 0, and one more step gives the right bin at -60.
    if (since % step < Instant::duration::zero()) {
        floored -= step;  // instants before the epoch floor downwards too
    }
    w.from = Instant(floored) - step * before;
    w.to = now;
    return w;
}

}  // namespace range

namespace gpu_label {

std::string chart_label(std::string_view label, std::optional<std::int32_t> gpu_index,
                        const std::optional<std::string>& gpu_name) {
    if (!gpu_index) {
        return std::string(label);
    }
    std::string out = "GPU " + std::to_string(*gpu_index);
    if (gpu_name && !gpu_name->empty()) {
        out += ' ';
        out += *gpu_name;
    }
    return out;
}

}  // namespace gpu_label

}  // namespace hub::fleet::metrics
