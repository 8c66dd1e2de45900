#pragma once

// Uptime windows: fixed lengths of time ending at the moment asked, each
// read from the aggregate table whose buckets it needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::fleet::checks::uptime {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UptimeWindow { Day, Week, Month, Year };
enum class Resolution { Minute, Hour, Day };

// "DAY", "WEEK", "MONTH", "YEAR"
std::string_view graphql_name(UptimeWindow w);
std::optional<UptimeWindow> from_graphql_name(std::string_view name);

std::chrono::seconds span(UptimeWindow w);
Resolution resolution(UptimeWindow w);
// now minus the window's length, sub-second parts kept.
Instant start(UptimeWindow w, Instant now);

std::chrono::seconds step(Resolution r);
// The start of the bucket that holds the instant (UTC boundaries).
Instant bucket(Resolution r, Instant at);

// Sums of one window for one check or device.
struct Tally {
    std::int64_t up = 0;
    std::int64_t down = 0;
    std::int64_t degraded = 0;
};
// (up + degraded) / total; none when nothing counted.
std::optional<double> ratio(const Tally& t);

}  // namespace hub::fleet::checks::uptime
