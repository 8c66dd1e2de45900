#pragma once

// The readings of a Linux device's /proc files, each from the whole output
// of one "cat"; unusable lines are skipped one by one.

#include <optional>
#include <string_view>
#include <vector>

#include "agent_core/readings/readings.hpp"

namespace agent_core::readings::linux {

// /proc/stat: the first usable "cpu" line (never cpu0, cpu1, ...).
std::optional<Cpu::Times> cpu(std::string_view output);
// /proc/meminfo: MemTotal, and used from MemAvailable or, without it, from
// MemFree, Buffers and Cached.
std::optional<Memory> memory(std::string_view output);
// /proc/net/dev, in its order, repeated names kept.
std::vector<Interface> interfaces(std::string_view output);
// /proc/uptime: the first field of the first line.
std::optional<double> uptime_seconds(std::string_view output);
// /proc/loadavg: the first three fields of the first line.
std::optional<Load> load_average(std::string_view output);
// /proc/diskstats, in its order.
std::vector<DriveCounters> drive_counters(std::string_view output);

}  // namespace agent_core::readings::linux
