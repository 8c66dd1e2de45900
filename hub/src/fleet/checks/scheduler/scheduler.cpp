/*
 * Runs the scheduler as one endless coroutine: each turn reads the clock once, hands that instant
 * to tick and sleeps until the next deadline. The wall clock dates the checks while the steady
 * clock paces the loop, so a change of the system time does not disturb the beat.
 */
#include "fleet/checks/scheduler/scheduler.hpp"

#include <random>

#include "fleet/checks/scheduler/tick.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::checks::scheduler {

namespace {

asio::awaitable<void> loop(std::shared_ptr<const attempt::Context> context,
                           clock::SharedClock clock) {
    auto ex = co_await asio::this_coro::executor;
    Scheduler scheduler(ex, std::move(context));
    std::random_device source;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    Rng rng((static_cast<std::uint64_t>(source()) << 32) | source());
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        // A pass taken late moves the whole beat: the next one comes a full
        // period after it, never in a burst to catch up.
        deadline = std::max(deadline, std::chrono::steady_clock::now());
        const Instant now = std::chrono::floor<std::chrono::microseconds>(clock->now());
        co_await scheduler.tick(now, rng);
        // A pass from 10.0 to 12.5 sets 11.0, already past; the next turn lifts it to 12.5 and
        // then aims for 13.5.
        deadline += kPeriod;
        co_await runtime::sleep_until(deadline);
    }
}

}  // namespace

runtime::Task<void> spawn_scheduler(asio::any_io_executor ex, pg::Pool pool,
                                    std::optional<events::Bus> bus, clock::SharedClock clock,
                                    attempt::Probing probing) {
    auto context = std::make_shared<const attempt::Context>(
        attempt::Context{std::move(pool), std::move(bus), std::move(probing)});
    return runtime::spawn(std::move(ex), loop(std::move(context), std::move(clock)));
}

}  // namespace hub::fleet::checks::scheduler
