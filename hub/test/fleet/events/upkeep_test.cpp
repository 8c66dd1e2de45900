/*
 * Checks the timetable of a job planned for 00:10 each day, first as a calculation and then as a
 * running loop. The table gives plan() a time and a failure count and compares the wait and the
 * count to carry on with. The loop test runs run_daily with a job that fails ten times and a sleep
 * that only moves a manual clock, so more than a day passes without real waiting.
 */
#include "fleet/events/upkeep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "support/manual_clock.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events::upkeep {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using pelko::testing::run_async;

constexpr sys_days day = 2026y / March / 1;

// The first table's row at 1ns before 00:10 holds only if clock::Instant keeps nanoseconds, since
// the cast cuts off anything finer than its tick.
clock::Instant at(sys_days d, nanoseconds time) {
    return clock::Instant(d) + duration_cast<clock::Instant::duration>(time);
}

TEST(DailyPlan, WaitsForTheNextTenPastMidnightOrTheBackOffWhicheverComesFirst) {
    // The back-off doubles from 30s and stops at 1800s: a sixth failure waits 30 * 32 = 960s, a
    // seventh would wait 1920s and is cut to 1800s. A nearer 00:10 wins: at 23:55 a sixth failure
    // waits 15min instead of 16 and keeps its count.
    struct Case {
        const char* what;
        clock::Instant now;
        std::uint32_t failures;
        Plan plan;
    } cases[] = {
        {"started at 00:05, a success", at(day, 5min), 0, {5min, 0}},
        {"within the planned second", at(day, 10min + 400ms), 0, {24h - 400ms, 0}},
        {"a run ending at 00:10:00.9", at(day, 10min + 900ms), 0, {24h - 900ms, 0}},
        {"just before the planned second", at(day, 10min - 1ns), 0, {1ns, 0}},
        {"a first failure at 00:09:50", at(day, 9min + 50s), 1, {10s, 1}},
        {"a second failure at 00:10", at(day, 10min), 2, {60s, 2}},
        {"a sixth failure", at(day, 12h), 6, {960s, 6}},
        {"a seventh failure", at(day, 12h), 7, {1800s, 7}},
        {"an eighth failure", at(day, 12h), 8, {1800s, 8}},
        {"the ninth failure ends the series", at(day, 12h), 9, {12h + 10min, 0}},
        {"a back-off whose whole seconds still fit", at(day, 10min - 30s - 1ms), 1, {30s, 1}},
        {"a failure late in the day", at(day, 24h - 10s), 3, {120s, 3}},
        {"a back-off past the next day's run", at(day, 24h - 5min), 6, {15min, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan(c.now, c.failures), c.plan) << c.what;
    }
}

// Stops the loop from inside its sleep.
struct Enough {};

TEST(DailyLoop, RetriesEightTimesThenWaitsForTheNextPlannedRunWithAFreshCount) {
    auto clock = std::make_shared<test::ManualClock>(at(day, 12h));
    std::vector<nanoseconds> waits;
    int runs = 0;
    // Ten failures, then a success.
    Job job = [&](clock::Instant) -> asio::awaitable<Outcome> {
        ++runs;
        if (runs <= 10) {
            co_return std::unexpected(std::string_view("database"));
        }
        co_return Outcome{};
    };
    Sleep sleep = [&](nanoseconds wait) -> asio::awaitable<void> {
        waits.push_back(wait);
        clock->advance(wait);
        // The eleventh wait is recorded before the throw, so it takes part in the comparison
        // below.
        if (waits.size() == 11) {
            throw Enough{};
        }
        co_return;
    };
    process_log::Capture log("warn");
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        try {
            co_await run_daily("retention", clock, job, sleep);
        } catch (const Enough&) {
        }
    });
    // The first eight waits add up to 5490s, so the ninth failure falls at 13:31:30, which is 10h
    // 38min 30s before 00:10. The tenth failure, at 00:10, waits 30s again, and the success at
    // 00:10:30 leaves a day less those 30s.
    const std::vector<nanoseconds> expected = {
        30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s, 10h + 38min + 30s, 30s, 24h - 30s};
    EXPECT_EQ(waits, expected) << "after the ninth failure the next 00:10 comes with a count of 0";
    std::vector<std::string> counts;
    for (const std::string& line : log.lines()) {
        if (line.find("daily job failed") != std::string::npos) {
            const auto from = line.find("\"failures\":");
            ASSERT_NE(from, std::string::npos) << line;
            // The 11 skips the characters of "failures": themselves; the number ends at the next
            // comma or brace.
            counts.push_back(line.substr(from + 11, line.find_first_of(",}", from) - from - 11));
            EXPECT_NE(line.find("\"job\":\"retention\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"fault\":\"database\""), std::string::npos) << line;
        }
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "1"}));
}

}  // namespace
}  // namespace hub::fleet::events::upkeep
