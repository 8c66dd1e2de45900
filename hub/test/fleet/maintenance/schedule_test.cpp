/*
 * Checks whether a window's rule is in force at a given instant in a given time zone. A table
 * covers the edges of the window kinds, and two further tests cover local times that a clock
 * change skips or repeats and one rule seen from two zones. Instants are written in UTC while
 * weekday, day and start time are local, so the expected values depend on each zone's offset on
 * that date.
 */
#include "fleet/maintenance/schedule.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalars.hpp"

namespace hub::fleet::maintenance::schedule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Casts to nanoseconds, the precision the schedule functions are called with here. A failed read
// does not stop the test before the dereference, so pass valid text.
UtcInstant at(std::string_view text) {
    auto t = scalars::read_date_time(text);
    EXPECT_TRUE(t) << text;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*t);
}

// locate_zone throws for an unknown name. The reference points into the library's time zone
// database, so nothing here owns or frees it.
const date::time_zone& zone(std::string_view name) {
    return *date::locate_zone(std::string(name));
}

// The start is counted from local midnight and the duration is in minutes.
rule::RecurringWeekday weekly(std::vector<Weekday> days, std::chrono::nanoseconds start,
                              std::uint32_t duration) {
    return rule::RecurringWeekday{std::move(days), start, duration};
}

const std::vector<Weekday> kEveryDay = {Weekday::Mon, Weekday::Tue, Weekday::Wed, Weekday::Thu,
                                        Weekday::Fri, Weekday::Sat, Weekday::Sun};

// The label, the rule, the zone it is read in, the instant asked about and the expected answer.
struct Case {
    std::string what;
    WindowRule rule;
    std::string zone;
    std::string now;
    bool in_force;
};

// A window includes its start and excludes its end. With nightly, 22:00 plus 240 minutes ends at
// 02:00, so 01:00 on 2 May is covered only by the occurrence that began on 1 May; looking at
// today's start alone would miss it.
TEST(WindowSchedule, DecidesEachKindAtItsEdges) {
    const rule::Single single{at("2026-05-01T10:00:00+00:00"), at("2026-05-01T12:00:00+00:00")};
    const auto nightly = weekly(kEveryDay, hours(22), 240);
    const rule::RecurringDayOfMonth day31{{31}, hours(3), 60};
    const rule::RecurringDayOfMonth last{{-1}, hours(3), 60};
    // Helsinki is at UTC+2 on 27 March, so this starts at 12:00 local. Three days later the offset
    // is UTC+3 and 12:00 local is 09:00Z. Counting 72 hours instead would give 10:00Z.
    const rule::RecurringInterval every3{at("2026-03-27T10:00:00+00:00"), 3, 30};
    // 20000 minutes is nearly 14 days but counts as 10080, so the window ends on 8 June at 00:00.
    // The next start is 14 days after the first and cannot cover the gap.
    const rule::RecurringInterval capped{at("2026-06-01T00:00:00+00:00"), 14, 20000};
    // In Helsinki the occurrence of 19 October starts at 21:00Z on the 18th and ends seven real
    // days later, at 21:00Z on the 25th. The next one starts at 22:00Z, after the change back,
    // which leaves 21:30Z uncovered.
    const auto mondays = weekly({Weekday::Mon}, hours(0), 10080);
    const std::vector<Case> cases = {
        {"single at its start", single, "UTC", "2026-05-01T10:00:00+00:00", true},
        {"single at its end", single, "UTC", "2026-05-01T12:00:00+00:00", false},
        {"manual never by rule", rule::Manual{}, "UTC", "2026-05-01T10:00:00+00:00", false},
        {"occurrence at its start", nightly, "UTC", "2026-05-01T22:00:00+00:00", true},
        {"occurrence at start plus duration", nightly, "UTC", "2026-05-02T02:00:00+00:00", false},
        {"found through the day before", nightly, "UTC", "2026-05-02T01:00:00+00:00", true},
        {"day 31 has none in April", day31, "UTC", "2026-04-30T03:30:00+00:00", false},
        {"day 31 in May", day31, "UTC", "2026-05-31T03:30:00+00:00", true},
        {"last day of April", last, "UTC", "2026-04-30T03:30:00+00:00", true},
        {"last day of February", last, "UTC", "2027-02-28T03:30:00+00:00", true},
        {"29 February of a leap year", last, "UTC", "2028-02-29T03:30:00+00:00", true},
        {"28 February of a leap year", last, "UTC", "2028-02-28T03:30:00+00:00", false},
        {"before the first start", every3, "Europe/Helsinki", "2026-03-27T09:59:59+00:00", false},
        {"at the first start", every3, "Europe/Helsinki", "2026-03-27T10:00:00+00:00", true},
        {"a day that is not the third", every3, "Europe/Helsinki", "2026-03-28T10:00:00+00:00",
         false},
        // The clocks went forward on 29 March: 12:00 local is now 09:00 UTC.
        {"third day keeps the local time", every3, "Europe/Helsinki", "2026-03-30T09:00:00+00:00",
         true},
        {"third day at the old instant", every3, "Europe/Helsinki", "2026-03-30T10:00:00+00:00",
         false},
        {"a duration over a week counts as a week", capped, "UTC", "2026-06-08T00:01:00+00:00",
         false},
        {"inside the capped week", capped, "UTC", "2026-06-07T23:59:00+00:00", true},
        {"weekly week-long window back to back", mondays, "UTC", "2026-06-07T23:59:59+00:00", true},
        // The week of 25 October holds the change back: a week of real time
        // ends an hour before the next Monday's local midnight.
        {"the hour lost to the change back", mondays, "Europe/Helsinki",
         "2026-10-25T21:30:00+00:00", false},
        {"before that hour", mondays, "Europe/Helsinki", "2026-10-25T20:59:00+00:00", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_active(c.rule, zone(c.zone), at(c.now)), c.in_force) << c.what;
    }
}

TEST(WindowSchedule, LocalTimesThatAreSkippedOrRepeatedStartAtTheirRule) {
    const date::time_zone& helsinki = zone("Europe/Helsinki");
    // 29 March 2026: 03:00 local jumps to 04:00. 03:30 does not exist.
    const auto spring = weekly({Weekday::Sun}, hours(3) + minutes(30), 60);
    // One second before the clocks jump at 01:00Z.
    EXPECT_FALSE(is_active(spring, helsinki, at("2026-03-29T00:59:59+00:00")));
    EXPECT_TRUE(is_active(spring, helsinki, at("2026-03-29T01:00:00+00:00")))
        << "starts at the first local minute that exists, 04:00";
    // 01:59Z is 04:59 local; the 60 minutes run from 04:00, not from the skipped 03:30.
    EXPECT_TRUE(is_active(spring, helsinki, at("2026-03-29T01:59:00+00:00")))
        << "and lasts its full duration from there";
    // 25 October 2026: 04:00 local goes back to 03:00. 03:30 happens twice.
    const auto autumn = weekly({Weekday::Sun}, hours(3) + minutes(30), 30);
    // The first 03:30 is at UTC+3, so it falls at 00:30Z and the window ends at 01:00Z.
    EXPECT_TRUE(is_active(autumn, helsinki, at("2026-10-25T00:30:00+00:00")))
        << "the earlier of the two";
    // The second 03:30, at UTC+2. It must not open the window again.
    EXPECT_FALSE(is_active(autumn, helsinki, at("2026-10-25T01:30:00+00:00")));

    // Tests the conversion from local time by itself, without a weekday or duration that could
    // hide a wrong instant.
    const date::local_time<std::chrono::nanoseconds> skipped{
        date::local_days(date::year(2026) / 3 / 29).time_since_epoch() + hours(3) + minutes(30)};
    EXPECT_EQ(local_instant(helsinki, skipped), at("2026-03-29T01:00:00+00:00"));
}

// In July Helsinki is at UTC+3, so 03:30Z is 06:30 there and outside the hour, while 00:30Z is
// 03:30 and inside it.
TEST(WindowSchedule, TheSameRuleFollowsEachZonesWallClock) {
    const auto morning = weekly(kEveryDay, hours(3), 60);
    EXPECT_TRUE(is_active(morning, zone("UTC"), at("2026-07-01T03:30:00+00:00")));
    EXPECT_FALSE(is_active(morning, zone("Europe/Helsinki"), at("2026-07-01T03:30:00+00:00")));
    EXPECT_TRUE(is_active(morning, zone("Europe/Helsinki"), at("2026-07-01T00:30:00+00:00")));
}

}  // namespace
}  // namespace hub::fleet::maintenance::schedule
