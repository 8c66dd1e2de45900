/*
 * Checks that a semaphore serves its waiters in the order they queued, and that a wait with a time
 * limit leaves the queue when it gives up. A Permit goes back when it is destroyed, so the tests
 * free one by resetting an optional or by letting a coroutine end. Both start from a single
 * permit, which makes every other taker wait.
 */
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> take_in_turn(Semaphore s, std::vector<int>& order, int me) {
    // Held until the coroutine ends, after the push, so with one permit no two pushes overlap.
    Permit p = co_await s.acquire();
    order.push_back(me);
}

TEST(Semaphore, ServesWaitersInArrivalOrderAndTakesPermitsBackWhenDropped) {
    Runtime rt({.workers = 1});
    Semaphore s(1);
    std::vector<int> order;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::optional<Permit> held = s.try_acquire();
        EXPECT_TRUE(held);
        EXPECT_FALSE(s.try_acquire());
        std::vector<Task<void>> waiting;
        for (int i = 0; i < 5; ++i) {
            waiting.push_back(spawn(ex, take_in_turn(s, order, i)));
            // Each is in line before the next starts.
            while (s.waiting() < static_cast<std::size_t>(i + 1)) {
                co_await asio::post(ex, asio::use_awaitable);
            }
        }
        held.reset();
        for (auto& t : waiting) {
            co_await t.join();
        }
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, ABoundedWaitGivesUpWithoutTakingAPermit) {
    Runtime rt({.workers = 2});
    Semaphore s(1);
    rt.block_on([&]() -> asio::awaitable<void> {
        std::optional<Permit> held = s.try_acquire();
        // The only permit is held here, so the 20 ms must run out.
        auto none = co_await s.acquire_for(20ms);
        EXPECT_FALSE(none);
        held.reset();
        // The waiter that gave up holds no place: the permit is free at once.
        EXPECT_EQ(s.available(), 1u);
        auto got = co_await s.acquire_for(1s);
        EXPECT_TRUE(got);
        EXPECT_EQ(s.available(), 0u);
    }());
    EXPECT_EQ(s.available(), 1u);
}

}  // namespace
}  // namespace runtime
