#pragma once

// The samples of one collection: percentages and amounts read directly,
// rates from the growth of counters since the previous reading, the figures
// of each drive, and which disks and interfaces deserve a series at all.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_core/points.hpp"
#include "agent_core/readings/readings.hpp"

namespace agent_core::readings {

// Whole seconds and nanoseconds, never negative: zero when the clock went
// back.
using Elapsed = std::chrono::nanoseconds;

namespace labels {

inline constexpr std::size_t kMaxKept = 32;

// A mount point of the operator's own, not of the system's plumbing.
bool is_operator_mount(std::string_view mount);
bool wanted_disk(const Disk& disk);
bool wanted_interface(const Interface& interface);
// The wanted ones, by label in byte order, the first of each label, at most
// 32.
std::vector<const Disk*> kept_disks(const std::vector<Disk>& disks);
std::vector<const Interface*> kept_interfaces(const std::vector<Interface>& interfaces);

}  // namespace labels

namespace activity {

// Read, write and busy figures of each listed drive from the growth of its
// counters; nothing when no time passed.
std::vector<points::Sample> drive_activity(const Reading& previous, const Reading& current,
                                           Elapsed elapsed);

}  // namespace activity

namespace rates {

// CPU, memory, uptime, load and disks, then (with a previous reading)
// network rates and drive activity, in that order.
std::vector<points::Sample> samples(const Reading* previous, const Reading& current,
                                    Elapsed elapsed);

}  // namespace rates

}  // namespace agent_core::readings
