/*
 * Checks that race gives the result of the first branch to finish, and that the others are torn
 * down by the time it returns or its task is aborted. Branches that finish at once, after a delay
 * or not at all are raced inside block_on, and a counter raised by a destructor shows which frames
 * have ended. The timeout helper is tested with the same delayed branch.
 */
#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Finishes without suspending, so two of these in a race are both ready at once.
asio::awaitable<int> ready_value(int v) {
    co_return v;
}

asio::awaitable<int> after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

TEST(Race, FirstToFinishWins) {
    Runtime rt({.workers = 2});
    auto r = rt.block_on(race(after(200ms, 1), after(1ms, 2)));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 2);
}

TEST(Race, ReadyBranchesWinInTurn) {
    Runtime rt({.workers = 2});
    auto wins = rt.block_on([]() -> asio::awaitable<std::array<int, 2>> {
        std::array<int, 2> wins{};
        for (int i = 0; i < 1000; ++i) {
            auto r = co_await race(ready_value(0), ready_value(1));
            ++wins[r.index()];
        }
        co_return wins;
    }());
    // An even split of the 1000 races gives 500 each; 300 leaves room for variation, while always
    // favouring one branch would leave the other at 0.
    EXPECT_GT(wins[0], 300);
    EXPECT_GT(wins[1], 300);
}

// Marks that a branch was torn down, whichever way it ended.
struct Ended {
    std::atomic<int>* count;
    ~Ended() { ++*count; }
};

// Waits on `rx`, which never changes; counts itself into `reached` (when
// given) just before it suspends.
asio::awaitable<int> pending(WatchReceiver<int> rx, std::atomic<int>* ended,
                             WatchSender<int>* reached = nullptr) {
    // A local of the frame, so it counts on return, on an exception and when the frame is
    // destroyed.
    Ended e{ended};
    if (reached) {
        reached->send_if_modified([](int& n) {
            ++n;
            return true;
        });
    }
    (void)co_await rx.changed();
    co_return 0;
}

TEST(Race, LosersAreCancelledBeforeTheRaceReturns) {
    Runtime rt({.workers = 2});
    WatchSender<int> tx(0);
    std::atomic<int> ended{0};
    auto r = rt.block_on([&]() -> asio::awaitable<std::pair<std::size_t, int>> {
        auto got = co_await race(pending(tx.subscribe(), &ended), pending(tx.subscribe(), &ended),
                                 after(1ms, 3));
        // The count is read as soon as the race returns, so 2 means both losers had already ended.
        co_return std::pair{got.index(), ended.load()};
    }());
    EXPECT_EQ(r.first, 2u);
    EXPECT_EQ(r.second, 2);
}

TEST(Race, AbortingTheTaskCancelsEveryBranch) {
    Runtime rt({.workers = 2});
    WatchSender<int> tx(0);
    WatchSender<int> reached(0);
    std::atomic<int> ended{0};
    auto r = rt.block_on([&]() -> asio::awaitable<JoinResult<void>> {
        auto t = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            (void)co_await race(pending(tx.subscribe(), &ended, &reached),
                                pending(tx.subscribe(), &ended, &reached));
        });
        // Both branches wait before the abort, so both are cancelled.
        auto rx = reached.subscribe();
        // The limit keeps a branch that never starts from hanging the test.
        auto waiting = timeout(10s, rx.wait_for([](int n) { return n == 2; }));
        auto both = co_await std::move(waiting);
        // The outer result is the timeout's, the inner one the watch's.
        EXPECT_TRUE(both && *both);
        t.abort();
        co_return co_await t.join();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Aborted);
    EXPECT_EQ(ended.load(), 2);
}

TEST(Race, WinnersExceptionIsRethrown) {
    Runtime rt({.workers = 1});
    auto thrown = rt.block_on([]() -> asio::awaitable<bool> {
        try {
            (void)co_await race(after(200ms, 1), []() -> asio::awaitable<int> {
                throw std::runtime_error("lost");
                // Never reached, but it makes the lambda a coroutine: without it the exception
                // would be thrown at the call, before the race began.
                co_return 0;
            }());
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(thrown);
}

TEST(Timeout, GivesElapsedPastTheLimit) {
    Runtime rt({.workers = 1});
    auto r = rt.block_on(timeout(5ms, after(10s, 1)));
    ASSERT_FALSE(r);
    auto ok = rt.block_on(timeout(10s, after(1ms, 4)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 4);
}

}  // namespace
}  // namespace runtime
