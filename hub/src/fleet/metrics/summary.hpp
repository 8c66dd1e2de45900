#pragma once

// The pure steps of the metrics reads: folding latest values into each
// device's readings, counting the drives other than the fullest mount's,
// the window of a chart range and the label a chart shows for a series.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleet/metrics/model.hpp"

namespace hub::fleet::metrics {

namespace latest {

// Only cpu, memory, disk and VRAM percents set figures; every value moves
// `at`. The fullest mount wins, ties to the first in byte order; the
// fullest VRAM of a GPU with VRAM wins, ties to the lower index.
std::unordered_map<DeviceId, Readings> readings(const std::vector<Latest>& values);

// A device with stored drives counts those none of whose mounts is the
// disk mount (all of them without one); without stored drives it keeps 0.
void count_other_drives(std::unordered_map<DeviceId, Readings>& readings,
                        const std::unordered_map<DeviceId, std::vector<Drive>>& drives);

}  // namespace latest

namespace range {

// The current, partly elapsed bin and the whole bins before it.
ChartWindow window(MetricRange range, Instant now);

}  // namespace range

namespace gpu_label {

// "GPU 1 <name>" for a GPU series whose GPU is known by a name, "GPU 1"
// without one; the stored label for every other series.
std::string chart_label(std::string_view label, std::optional<std::int32_t> gpu_index,
                        const std::optional<std::string>& gpu_name);

}  // namespace gpu_label

}  // namespace hub::fleet::metrics
