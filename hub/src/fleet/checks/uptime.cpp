/*
 * Turns an uptime window into the numbers a query needs: its length, its start before a given
 * instant, and the bucket size it is read at. It is plain arithmetic on the arguments, with no
 * clock read and no state beyond one constant name table. Buckets are counted from the Unix epoch,
 * so a bucket's edges do not depend on the window asked for.
 */
#include "fleet/checks/uptime.hpp"

#include <array>

namespace hub::fleet::checks::uptime {

namespace {
// Indexed by the enumerator's value in both directions, so the order here must follow
// UptimeWindow.
constexpr std::array<std::string_view, 4> kNames = {"DAY", "WEEK", "MONTH", "YEAR"};
}

std::string_view graphql_name(UptimeWindow w) {
    return kNames[static_cast<std::size_t>(w)];
}

std::optional<UptimeWindow> from_graphql_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            return static_cast<UptimeWindow>(i);
        }
    }
    return std::nullopt;
}

std::chrono::seconds span(UptimeWindow w) {
    switch (w) {
        case UptimeWindow::Day:
            return std::chrono::seconds(86400);
        case UptimeWindow::Week:
            return std::chrono::seconds(604800);
        case UptimeWindow::Month:
            return std::chrono::seconds(2592000);
        case UptimeWindow::Year:
            return std::chrono::seconds(31536000);
    }
    return {};
}

// The resulting bucket counts: 1440 minutes for a day, 168 hours for a week, 720 hours for a
// month, 365 days for a year.
Resolution resolution(UptimeWindow w) {
    switch (w) {
        case UptimeWindow::Day:
            return Resolution::Minute;
        case UptimeWindow::Week:
        case UptimeWindow::Month:
            return Resolution::Hour;
        case UptimeWindow::Year:
            return Resolution::Day;
    }
    return Resolution::Minute;
}

Instant start(UptimeWindow w, Instant now) {
    return now - span(w);
}

std::chrono::seconds step(Resolution r) {
    switch (r) {
        case Resolution::Minute:
            return std::chrono::seconds(60);
        case Resolution::Hour:
            return std::chrono::seconds(3600);
        case Resolution::Day:
            return std::chrono::seconds(86400);
    }
    return std::chrono::seconds(60);
}

// At 125 s with minute buckets, 125 / 60 gives 2 and so 120 s. At -1 s the division truncates to
// 0, the negative remainder takes one off, and the result is -60 s.
Instant bucket(Resolution r, Instant at) {
    const std::int64_t ns = at.time_since_epoch().count();
    const std::int64_t size = std::chrono::nanoseconds(step(r)).count();
    std::int64_t q = ns / size;
    if (ns % size < 0) {
        --q;  // an instant before 1970 goes to the earlier boundary too
    }
    return Instant(std::chrono::nanoseconds(q * size));
}

std::optional<double> ratio(const Tally& t) {
    const std::int64_t total = t.up + t.down + t.degraded;
    if (total <= 0) {
        return std::nullopt;
    }
    // Degraded counts as up: 90 up, 5 degraded and 5 down give 0.95.
    return static_cast<double>(t.up + t.degraded) / static_cast<double>(total);
}

}  // namespace hub::fleet::checks::uptime
