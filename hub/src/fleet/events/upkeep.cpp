/*
 * Decides when a daily job runs next and loops over run, count and wait. The loop keeps the
 * failure count, gives it to the planning function with a fresh clock reading, and takes back both
 * the wait and the count to carry on.
 */
#include "fleet/events/upkeep.hpp"

#include <algorithm>

#include "fleet/events/process_log.hpp"

namespace hub::fleet::events::upkeep {

namespace {

constexpr process_log::Logger logger{"pelko_hub::fleet::events::upkeep"};

constexpr std::chrono::seconds first_backoff{30};
constexpr std::uint32_t doublings = 6;
constexpr std::chrono::seconds longest_backoff{1800};

// Needs at least one failure, as zero would shift by -1. 1 gives 30 s, 2 gives 60 s, 6 gives 30 *
// 32 = 960 s, 7 gives 1800 s.
std::chrono::seconds backoff(std::uint32_t failures) {
    if (failures > doublings) {
        return longest_backoff;
    }
    return first_backoff * (1 << (failures - 1));
}

}  // namespace

Plan plan(clock::Instant now, std::uint32_t failures) {
    using namespace std::chrono;
    const auto midnight = floor<days>(now);
    auto next = clock::Instant(midnight) + planned_time;
    // Within the planned second counts as reached: a run that ends there
    // plans the next day, not a second run a moment later.
    if (floor<seconds>(now - midnight) >= planned_time) {
        next += days(1);
    }
    const nanoseconds left = std::max(duration_cast<nanoseconds>(next - now), nanoseconds(0));
    if (failures >= 1 && failures <= most_retries) {
        const seconds back = backoff(failures);
        if (floor<seconds>(left) >= back) {
            return Plan{back, failures};
        }
        // At 00:09:50 only 10 s are left, less than the 30 s back-off, so the planned run serves
        // as the retry and the count is kept.
        return Plan{left, failures};
    }
    return Plan{left, 0};
}

asio::awaitable<void> run_daily(std::string_view name, clock::SharedClock clock, Job job,
                                Sleep sleep) {
    std::uint32_t failures = 0;
    for (;;) {
        const clock::Instant start = clock->now();
        auto running = job(start);
        const Outcome outcome = co_await std::move(running);
        if (outcome) {
            failures = 0;
        } else {
            ++failures;
            logger.warn("daily job failed",
                        {{"job", name}, {"fault", outcome.error()}, {"failures", failures}});
        }
        // Read again because the job took time; a wait judged from `start` would end late.
        const Plan next = plan(clock->now(), failures);
        failures = next.failures;
        auto waiting = sleep(next.wait);
        co_await std::move(waiting);
    }
}

}  // namespace hub::fleet::events::upkeep
