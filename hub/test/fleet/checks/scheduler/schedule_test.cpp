/*
 * Checks the timing rules of the scheduler as plain calculations on instants: where a due time may
 * fall, when a stored one is replaced, when a check is late and how long a failed attempt waits.
 * The table-driven tests build a Due through due_of, hand it to a schedule function and compare
 * the answer with an instant worked out from noon. The current time and the start are passed in as
 * arguments, so the real clock plays no part in the results. The last test covers the watchdog's
 * memory of reported checks, which does carry state from one call to the next.
 */
#include "fleet/checks/scheduler/schedule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::fleet::checks::scheduler {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using schedule::back_off;
using schedule::is_late;
using schedule::needs_new_due;
using schedule::new_due;

// 12:00 on a day of the test; other instants are offsets from it.
const Instant noon = floor<microseconds>(sys_days(year(2030) / 6 / 1) + 12h);

enum class Kind { Tcp, Push, DomainExpiry, Unreadable };

// A missing next_due stands for a check that was not given a due time yet, a missing last_beat for
// one that never beat. The rules below treat both as real cases, so they are the defaults.
Due due_of(Kind kind, std::uint32_t interval, std::uint32_t retry = 20,
           std::optional<Instant> next_due = std::nullopt,
           std::optional<Instant> last_beat = std::nullopt) {
    Due d;
    switch (kind) {
        case Kind::Tcp:
            d.config = config::CheckConfig{config::Tcp{}};
            break;
        case Kind::Push:
            d.config = config::CheckConfig{config::Push{}};
            break;
        case Kind::DomainExpiry:
            d.config = config::CheckConfig{config::DomainExpiry{}};
            break;
        case Kind::Unreadable:
            // config stays as Due's own default leaves it, which is how a stored configuration
            // that cannot be read looks to the rules.
            break;
    }
    d.id = CheckId::make();
    d.interval_seconds = interval;
    d.retry_interval_seconds = retry;
    d.next_due_at = next_due;
    d.last_beat_at = last_beat;
    return d;
}

TEST(DueTimes, SpreadNewChecksOverOneInterval) {
    const struct {
        const char* label;
        Due due;
        Instant from;  // the earliest due time
        // Inclusive: a 60 s interval offers the offsets 0 to 59999 ms, so its own end is left out.
        // A domain expiry check's last beat raises the lower end: noon - 1h + 86400 s is noon +
        // 23h, while the upper end stays 1 ms short of noon + 24h.
        Instant to;    // the latest
    } cases[] = {
        {"a 60 s check", due_of(Kind::Tcp, 60), noon, noon + 59999ms},
        {"a stored 0 counts as 1 s", due_of(Kind::Tcp, 0), noon, noon + 999ms},
        {"an unreadable configuration is not a push", due_of(Kind::Unreadable, 60), noon,
         noon + 59999ms},
        {"a push check: one interval on, exactly", due_of(Kind::Push, 300), noon + 300s,
         noon + 300s},
        {"domain expiry whose floor has passed",
         due_of(Kind::DomainExpiry, 86400, 600, std::nullopt, noon - 28h), noon,
         noon + 86400s - 1ms},
        {"domain expiry not before an interval after its last beat",
         due_of(Kind::DomainExpiry, 86400, 600, std::nullopt, noon - 1h), noon + 23h,
         noon + 86400s - 1ms},
    };
    Rng rng(11);
    for (const auto& c : cases) {
        // The ends come from the draw's own range: sampling a 60 s spread
        // almost never draws its first or last millisecond.
        const auto draw = schedule::offset_draw(c.due);
        EXPECT_EQ(schedule::due_at_offset(c.due, noon, draw.a()), c.from) << c.label;
        EXPECT_EQ(schedule::due_at_offset(c.due, noon, draw.b()), c.to) << c.label;
        // Both start at the opposite extreme, so the first draw replaces them.
        Instant lowest = Instant::max();
        Instant highest = Instant::min();
        for (int i = 0; i < 2000; ++i) {
            const Instant at = new_due(c.due, noon, rng);
            EXPECT_EQ(at.time_since_epoch() % 1ms, 0us) << c.label << ": whole milliseconds";
            lowest = std::min(lowest, at);
            highest = std::max(highest, at);
        }
        EXPECT_GE(lowest, c.from) << c.label;
        EXPECT_LE(highest, c.to) << c.label;
        // Spread, not bunched: 2000 draws reach both ends' tenths.
        const auto tenth = (c.to - c.from) / 10;
        // For the push row both ends are equal and the tenth is 0, so together with the bounds
        // above this pins each draw to noon + 300s.
        EXPECT_LE(lowest, c.from + tenth) << c.label;
        EXPECT_GE(highest, c.to - tenth) << c.label;
    }
}

TEST(DueTimes, ReSpreadsWhatFellDueBeforeTheStart) {
    const Instant since = noon;
    const struct {
        const char* label;
        Due due;
        // Only a due time strictly before the start is renewed. Domain expiry also has a floor of
        // last beat plus interval: a beat at since - 1h + 11s puts it at since + 11s, past the due
        // time of since + 10s, so that is renewed; one second less and the two are equal, so it
        // stays.
        bool renewed;
    } cases[] = {
        {"no due time", due_of(Kind::Tcp, 60), true},
        {"due exactly at the start", due_of(Kind::Tcp, 60, 20, since), false},
        {"due 1 ms before the start", due_of(Kind::Tcp, 60, 20, since - 1ms), true},
        {"due after the start", due_of(Kind::Tcp, 60, 20, since + 5s), false},
        {"domain expiry due sooner than an interval after its beat",
         due_of(Kind::DomainExpiry, 3600, 60, since + 10s, since - 1h + 11s), true},
        {"domain expiry due an interval after its beat",
         due_of(Kind::DomainExpiry, 3600, 60, since + 10s, since - 1h + 10s), false},
        {"a push check's beat sets no floor", due_of(Kind::Push, 3600, 60, since + 10s, since),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_new_due(c.due, since), c.renewed) << c.label;
    }
}

TEST(DueTimes, ALateCheckIsMoreThanTwoIntervalsBehindItsDueTimeOrTheStart) {
    const struct {
        const char* label;
        std::optional<Instant> due;
        std::uint32_t interval;
        Instant since;
        Instant now;
        // The count starts at the later of due time and start, and two whole intervals are still
        // in time. Due at noon - 3h with a start at noon, a 60 s check is in time at noon + 2min
        // and late 1 us after it.
        bool late;
    } cases[] = {
        {"no due time", std::nullopt, 60, noon - 1h, noon, false},
        {"three intervals behind", noon - 3min, 60, noon - 1h, noon, true},
        {"exactly two intervals behind", noon - 3min, 60, noon - 1h, noon - 1min, false},
        {"long overdue, counted from the start", noon - 3h, 60, noon, noon + 2min, false},
        {"long overdue, past two intervals of the start", noon - 3h, 60, noon, noon + 2min + 1us,
         true},
        {"a stored 0 counts as 1 s", noon, 0, noon, noon + 2s, false},
        {"a stored 0, just past 2 s", noon, 0, noon, noon + 2s + 1us, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_late(c.due, c.interval, c.since, c.now), c.late) << c.label;
    }
}

TEST(DueTimes, RetriesAFailedAttemptAfterItsRetryInterval) {
    const struct {
        const char* label;
        Due due;
        bool probed;
        // A domain expiry check that probed waits its full interval. One that did not waits for
        // the later of retry interval and floor: a beat at 08:00 gives 08:00 the next day, noon +
        // 20h, but a beat at noon - 59min gives noon + 1min, so the 600 s retry wins.
        Instant retry;
    } cases[] = {
        {"a check with retry interval 30", due_of(Kind::Tcp, 60, 30), true, noon + 30s},
        {"the same before probing", due_of(Kind::Tcp, 60, 30), false, noon + 30s},
        {"a domain expiry check that probed", due_of(Kind::DomainExpiry, 86400, 600), true,
         noon + 24h},
        {"one that failed before probing, last beat at 08:00",
         due_of(Kind::DomainExpiry, 86400, 600, std::nullopt, noon - 4h), false, noon + 20h},
        {"one that failed before probing and never beat", due_of(Kind::DomainExpiry, 86400, 600),
         false, noon + 10min},
        {"a retry later than the floor",
         due_of(Kind::DomainExpiry, 3600, 600, std::nullopt, noon - 59min), false, noon + 10min},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(back_off(c.due, noon, c.probed), c.retry) << c.label;
    }
}

TEST(DueTimes, TheWatchdogReportsOnceAndForgetsWhatIsNoLongerDue) {
    Watchdog w;
    const CheckId a = CheckId::make();
    const CheckId b = CheckId::make();
    EXPECT_TRUE(w.insert(a));
    EXPECT_FALSE(w.insert(a)) << "already reported";
    EXPECT_TRUE(w.insert(b));
    // The second id was never inserted. The size of 1 below shows that retain drops what is not
    // listed but does not add what is.
    w.retain({b, CheckId::make()});
    EXPECT_FALSE(w.contains(a));
    EXPECT_TRUE(w.contains(b));
    EXPECT_EQ(w.size(), 1U);
    w.retain({});
    EXPECT_EQ(w.size(), 0U);
}

}  // namespace
}  // namespace hub::fleet::checks::scheduler
