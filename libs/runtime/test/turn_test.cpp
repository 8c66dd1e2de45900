/*
 * Checks that a turn has one holder at a time, serves its waiters in the order they queued, and
 * comes back when a holder or waiter is aborted. A turn is held through the optional that try_take
 * or take gives, and resetting or destroying that optional releases it. Tests with several tasks
 * first take the turn themselves, use queued to see each task in line, and only then release it,
 * so the order does not depend on scheduling.
 */
#include "runtime/turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a condition that should come at once.
constexpr auto kDeadline = 10s;

// Waits until `n` tasks queue for the turn.
asio::awaitable<bool> queued(const Turn& turn, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Compares for the exact count, not for at least n, so the same poll also waits for the queue
    // to shrink, as from 2 to 1 once a waiter is served.
    while (turn.waiting() != n) {
        if (std::chrono::steady_clock::now() > until) {
            co_return false;
        }
        co_await sleep_for(1ms);
    }
    co_return true;
}

TEST(Turn, TryTakeFailsWhileHeldAndSucceedsOnceGivenBack) {
    Turn turn;
    auto held = turn.try_take();
    ASSERT_TRUE(held);
    EXPECT_FALSE(turn.try_take());
    Turn copy = turn;  // copies share the one turn
    EXPECT_FALSE(copy.try_take());
    held.reset();
    EXPECT_TRUE(copy.try_take());
}

TEST(Turn, WaitersTakeTheTurnInTheOrderTheyBeganToWait) {
    Runtime rt({.workers = 4});
    Turn turn;
    auto order = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto first = turn.try_take();
        std::vector<int> order;
        std::mutex mu;
        std::vector<Task<void>> tasks;
        for (int i = 0; i < 4; ++i) {
            // i is copied because the loop moves on while the task still waits.
            tasks.push_back(spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto held = co_await turn.take(kDeadline);
                // A task whose take ran out holds no turn but still writes -1, so order needs a
                // lock of its own.
                std::lock_guard lock(mu);
                order.push_back(held ? i : -1);
            }));
            // The next one queues behind this one.
            co_await queued(turn, static_cast<std::size_t>(i) + 1);
        }
        first.reset();
        for (auto& t : tasks) {
            co_await t.join();
        }
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Turn, AWaiterPastItsLimitLeavesTheQueueAndTheNextOneIsServed) {
    Runtime rt({.workers = 2});
    Turn turn;
    auto got = rt.block_on([&]() -> asio::awaitable<std::vector<bool>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = turn.try_take();
        auto late = co_await turn.take(20ms);  // gives up: the turn stays held
        // A wait that ran out but stayed counted would let the queued call below return before
        // patient is in line.
        EXPECT_EQ(turn.waiting(), 0u);
        auto patient = spawn(ex, [&]() -> asio::awaitable<bool> {
            auto h = co_await turn.take(kDeadline);
            co_return h.has_value();
        });
        co_await queued(turn, 1);
        held.reset();
        auto served = co_await patient.join();
        co_return std::vector<bool>{late.has_value(), served && *served};
    }());
    EXPECT_EQ(got, (std::vector<bool>{false, true}));
    EXPECT_TRUE(turn.try_take());
}

TEST(Turn, AbortingTheHolderOrAWaiterGivesEverythingBack) {
    Runtime rt({.workers = 2});
    Turn turn;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = turn.try_take();
        // h lives in the coroutine frame through the long sleep, so it is the abort that releases
        // the turn.
        auto holder = spawn(ex, [&]() -> asio::awaitable<void> {
            auto h = co_await turn.take(kDeadline);
            co_await sleep_for(1h);  // aborted long before
        });
        co_await queued(turn, 1);
        auto waiter =
            spawn(ex, [&]() -> asio::awaitable<void> { auto h = co_await turn.take(1h); });
        co_await queued(turn, 2);
        first.reset();
        co_await queued(turn, 1);  // the holder has it now
        waiter.abort();
        co_await waiter.join();
        EXPECT_EQ(turn.waiting(), 0u);
        // Aborting the waiter must not free the turn, which the sleeping holder still has.
        EXPECT_FALSE(turn.try_take());
        holder.abort();
        co_await holder.join();
    }());
    EXPECT_TRUE(turn.try_take());
}

}  // namespace
}  // namespace runtime
