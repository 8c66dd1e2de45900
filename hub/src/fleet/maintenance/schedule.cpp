/*
 * Decides whether a rule covers an instant. Single windows compare instants directly, while
 * recurring ones walk back over local days from today, turn each matching day's start into an
 * instant through local_instant, and test it with covers. Nothing is stored between calls.
 */
#include "fleet/maintenance/schedule.hpp"

#include <date/tz.h>

#include <algorithm>

namespace hub::fleet::maintenance::schedule {

namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using LocalDays = date::local_days;

// The instant when `local` occurs in the zone, or none when it is skipped.
std::optional<UtcInstant> occurs(const date::time_zone& zone, LocalTime local) {
    // UTC is local time minus the offset: 03:00 at +13:00 is 14:00 UTC the day before. A repeated
    // time has two offsets, and a skipped one falls to the default case.
    const date::local_info info = zone.get_info(local);
    switch (info.result) {
        case date::local_info::unique:
            return UtcInstant(local.time_since_epoch() - info.first.offset);
        case date::local_info::ambiguous: {
            const UtcInstant a(local.time_since_epoch() - info.first.offset);
            const UtcInstant b(local.time_since_epoch() - info.second.offset);
            return std::min(a, b);
        }
        default:
            return std::nullopt;
    }
}

LocalDays local_day(const date::time_zone& zone, UtcInstant at) {
    const auto local = zone.to_local(at);
    return std::chrono::floor<days>(local);
}

// The end is exclusive: 60 minutes from 03:00 covers 03:59:59 but not 04:00. The length is elapsed
// time, whatever the clocks do meanwhile.
bool covers(UtcInstant start, std::uint32_t duration, UtcInstant now) {
    return start <= now && now < start + minutes(duration);
}

}  // namespace

UtcInstant local_instant(const date::time_zone& zone, LocalTime local) {
    if (auto at = occurs(zone, local)) {
        return *at;
    }
    // If clocks jump from 02:00 to 03:00, a start at 02:30 is probed at 02:31, 02:32 and so on
    // until 03:00 exists.
    LocalTime probe = std::chrono::floor<minutes>(local);
    for (int step = 0; step < kMostSkipSteps; ++step) {
        probe += minutes(1);
        if (auto at = occurs(zone, probe)) {
            return *at;
        }
    }
    // Reads the wall-clock time as UTC, so the caller gets an instant even when the probes run
    // out.
    return UtcInstant(local.time_since_epoch());
}

bool is_active(const WindowRule& rule, const date::time_zone& zone, UtcInstant now) {
    if (std::holds_alternative<rule::Manual>(rule)) {
        return false;
    }
    if (const auto* single = std::get_if<rule::Single>(&rule)) {
        return single->starts_at <= now && now < single->ends_at;
    }
    std::uint32_t duration = 0;
    std::visit(
        [&](const auto& r) {
            if constexpr (requires { r.duration_minutes; }) {
                duration = r.duration_minutes;
            }
        },
        rule);
    const std::uint32_t d = std::min(duration, kDurationCapMinutes);
    const LocalDays today = local_day(zone, now);
    // Days rounded up, plus one: 60 minutes gives n = 2, a full week gives 8. Earlier days matter
    // because a 23:30 start can run past midnight; the spare day allows for starts moved by a
    // clock change.
    const int n = static_cast<int>((d + 1439) / 1440) + 1;
    for (int k = 0; k <= n; ++k) {
        const LocalDays candidate = today - days(k);
        std::optional<UtcInstant> start;
        if (const auto* interval = std::get_if<rule::RecurringInterval>(&rule)) {
            const auto first = zone.to_local(interval->first_start_at);
            const LocalDays first_day = std::chrono::floor<days>(first);
            const auto apart = (candidate - first_day).count();
            // Every 3 days matches 0, 3 and 6 days apart. The zero test must precede the
            // remainder.
            if (apart < 0 || interval->every_days == 0 || apart % interval->every_days != 0) {
                continue;
            }
            // The first occurrence keeps its exact instant; rebuilding it from a repeated
            // wall-clock time could move it earlier.
            start = apart == 0 ? interval->first_start_at
                               : local_instant(zone, candidate + (first - first_day));
        } else if (const auto* weekly = std::get_if<rule::RecurringWeekday>(&rule)) {
            const unsigned iso = date::weekday(candidate).iso_encoding();  // Monday 1 ... Sunday 7
            const auto day = static_cast<Weekday>(iso - 1);
            if (std::find(weekly->weekdays.begin(), weekly->weekdays.end(), day) ==
                weekly->weekdays.end()) {
                continue;
            }
            start = local_instant(zone, candidate + weekly->start_time);
        } else if (const auto* monthly = std::get_if<rule::RecurringDayOfMonth>(&rule)) {
            const date::year_month_day ymd{candidate};
            const date::year_month_day next{candidate + days(1)};
            // Tomorrow in another month makes this the last day. An entry of 30 matches nothing in
            // February, while -1 does.
            const bool last = next.month() != ymd.month();
            const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
            bool match = false;
            for (std::int8_t entry : monthly->days_of_month) {
                match = match || (entry == -1 && last) || entry == day;
            }
            if (!match) {
                continue;
            }
            start = local_instant(zone, candidate + monthly->start_time);
        }
        if (start && covers(*start, d, now)) {
            return true;
        }
    }
    return false;
}

}  // namespace hub::fleet::maintenance::schedule
