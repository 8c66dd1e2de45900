/*
 * Runs collection rounds back to back on one coroutine, so two rounds never overlap. The loop
 * awaits a round, asks the pure function next_tick when the following one is due, and sleeps until
 * then; the tick number carries the grid position between iterations.
 */
#include "fleet/metrics/collector/collector.hpp"

#include <memory>

#include "fleet/metrics/collector/round.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::metrics::collector {

namespace {

asio::awaitable<void> loop(std::shared_ptr<const Context> context) {
    Collector collector(std::move(context));
    // One collector lives as long as the loop, so whatever it holds carries over between rounds.
    const auto grid = std::chrono::steady_clock::now();
    std::uint64_t tick = 0;
    for (;;) {
        co_await collector.round();
        const auto [at, next] = next_tick(grid, tick, std::chrono::steady_clock::now(), kPeriod);
        tick = next;
        co_await runtime::sleep_until(at);
    }
}

}  // namespace

std::pair<std::chrono::steady_clock::time_point, std::uint64_t> next_tick(
    std::chrono::steady_clock::time_point grid, std::uint64_t tick,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration period) {
    const auto due = grid + period * static_cast<std::int64_t>(tick + 1);
    if (now < due) {
        return {due, tick + 1};
    }
    // With a 30 s period, tick 0 ending at 70 s starts again at once as tick 2, whose successor is
    // due at 90 s.
    return {now, static_cast<std::uint64_t>((now - grid) / period)};
}

runtime::Task<void> spawn_collector(boost::asio::any_io_executor ex, pg::Pool pool, feed::Feed feed,
                                    events::Bus bus, clock::SharedClock clock,
                                    Collecting collecting) {
    auto context =
        std::make_shared<const Context>(Context{std::move(collecting), kGpuBudget, std::move(pool),
                                                std::move(feed), std::move(bus), std::move(clock)});
    return runtime::spawn(std::move(ex), loop(std::move(context)));
}

}  // namespace hub::fleet::metrics::collector
