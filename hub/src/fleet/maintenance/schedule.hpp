#pragma once

// Whether a window's rule is in force at an instant. Recurring rules are
// read in the window's own zone: occurrences start at a local wall-clock
// time on local days and are turned into instants before comparing.

#include <date/date.h>

#include <chrono>

#include "fleet/maintenance/model.hpp"

namespace hub::fleet::maintenance::schedule {

using LocalTime = date::local_time<std::chrono::nanoseconds>;

// Longer durations are evaluated as one week, as the stored bound allows.
inline constexpr std::uint32_t kDurationCapMinutes = 10080;
// A skipped local time moves on a minute at a time, for at most two days.
inline constexpr int kMostSkipSteps = 2880;

// A manual rule is never in force here: its switch decides.
bool is_active(const WindowRule& rule, const date::time_zone& zone, UtcInstant now);

// The instant of a wall-clock time: the earlier one when it repeats, the
// first whole local minute after it that exists when it is skipped.
UtcInstant local_instant(const date::time_zone& zone, LocalTime local);

}  // namespace hub::fleet::maintenance::schedule
