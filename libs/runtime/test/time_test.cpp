/*
 * Runs work under a time limit through timeout and checks each way it can end: with its value,
 * with Elapsed, with its own exception, or torn down with the aborted task that awaits it. The
 * work is mostly a wait on a oneshot channel, so a test decides by sending or not whether it
 * finishes. A shared atomic counter, raised as the work is torn down, shows that this happened
 * once.
 */
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(1);
constexpr auto kReachDeadline = 10s;

// Counts in its destructor, so a normal return, an exception and a destroyed coroutine frame all
// add one.
struct Ended {
    std::atomic<int>* count;
    ~Ended() { ++*count; }
};

// Waits on `rx` until cancelled; counts itself torn down.
asio::awaitable<int> waits(OneshotReceiver<int>* rx, std::atomic<int>* ended) {
    Ended e{ended};
    auto got = co_await rx->recv();
    // The tests send 0 or more through this wait, so -1 can only mean that recv gave nothing.
    co_return got.value_or(-1);
}

// Sleeps through a cancellation: the timer's error is taken as a value.
asio::awaitable<int> shrugs_off_cancellation(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    // A cancelled wait leaves its error in ec, which is not read, and control goes on to give 5
    // just as after a full sleep.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return 5;
}

TEST(Timeout, WorkEndingInTimeGivesItsValueAndStopsTheTimer) {
    // On a context of its own, which runs until no work is left: a timer
    // left running would hold it for an hour.
    asio::io_context io;
    auto channel = oneshot<int>();
    std::atomic<int> ended{0};
    std::optional<std::expected<int, Elapsed>> got;
    auto task = spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto bounded = timeout(kNever, waits(&channel.receiver, &ended));
        // Posted rather than called: one thread runs io, so the send cannot happen before this
        // coroutine suspends.
        asio::post(io, [&] { channel.sender.send(9); });
        got = co_await std::move(bounded);
    });
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::expected<int, Elapsed>(9)));
    EXPECT_EQ(ended.load(), 1);
}

TEST(Timeout, PastTheLimitTheWorkIsCancelledBeforeElapsedIsGiven) {
    Runtime rt({.workers = 2});
    auto channel = oneshot<int>();
    std::atomic<int> ended{0};
    // The coroutine reaches its captures through this temporary closure, which lives to the end of
    // the statement, after block_on has returned.
    auto r = rt.block_on([&]() -> asio::awaitable<std::pair<bool, int>> {
        auto bounded = timeout(5ms, waits(&channel.receiver, &ended));
        auto got = co_await std::move(bounded);
        // The count is read here, not after block_on, so a 1 means the work was already gone when
        // the co_await gave its result.
        co_return std::pair{got.has_value(), ended.load()};
    }());
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, 1);
    // The cancelled wait took nothing.
    EXPECT_TRUE(channel.sender.send(4));
    EXPECT_EQ(channel.receiver.try_recv(), std::optional<int>(4));
}

TEST(Timeout, WorkThatIgnoresItsCancellationStillElapses) {
    Runtime rt({.workers = 1});
    // The cancelled sleep still returns 5, but the limit has passed, so that value is dropped for
    // Elapsed.
    auto r = rt.block_on(timeout(5ms, shrugs_off_cancellation(kNever)));
    EXPECT_EQ(r, (std::expected<int, Elapsed>(std::unexpected(Elapsed{}))));
    auto in_time = rt.block_on(timeout(kNever, shrugs_off_cancellation(1ms)));
    EXPECT_EQ(in_time, (std::expected<int, Elapsed>(5)));
}

TEST(Timeout, WorksOwnFailureIsRethrown) {
    Runtime rt({.workers = 1});
    auto thrown = rt.block_on([]() -> asio::awaitable<bool> {
        try {
            auto failing = []() -> asio::awaitable<void> {
                // The co_return below is never reached but makes this lambda a coroutine. Without
                // it failing() would throw at the call, and the test would pass without timeout
                // running anything.
                throw std::runtime_error("failed");
                co_return;
            };
            auto bounded = timeout(kNever, failing());
            co_await std::move(bounded);
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(thrown);
}

TEST(Timeout, AbortingTheAwaitingTaskCancelsTheWorkAndEndsTheTask) {
    Runtime rt({.workers = 2});
    auto channel = oneshot<int>();
    WatchSender<int> reached(0);
    std::atomic<int> ended{0};
    std::atomic<bool> went_on{false};
    auto r = rt.block_on([&]() -> asio::awaitable<JoinResult<void>> {
        auto t = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            auto bounded = timeout(kNever, waits(&channel.receiver, &ended));
            reached.send(1);
            (void)co_await std::move(bounded);
            went_on = true;
        });
        auto seen = reached.subscribe();
        // Bounded so that a task that never gets going fails the expectation after 10 seconds
        // instead of hanging the test.
        auto reaching = timeout(kReachDeadline, seen.wait_for([](int v) { return v == 1; }));
        EXPECT_TRUE(co_await std::move(reaching));
        t.abort();
        co_return co_await t.join();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Aborted);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_FALSE(went_on.load());
}

TEST(Timeout, CompletionRacingTheDeadlineGivesOneOrTheOther) {
    Runtime rt({.workers = 4});
    for (int round = 0; round < 300; ++round) {
        auto channel = oneshot<int>();
        std::atomic<int> ended{0};
        auto r = rt.block_on([&]() -> asio::awaitable<std::expected<int, Elapsed>> {
            auto ex = co_await asio::this_coro::executor;
            // Joined before this coroutine returns, because the task refers to this round's
            // channel and the try_recv below must come after the send.
            auto sending = spawn(ex, [&]() -> asio::awaitable<void> {
                channel.sender.send(round);
                co_return;
            });
            // The limits run from 0 to 49 microseconds, six times over, so the deadline falls
            // close to the send; round 120 gets 20.
            auto bounded =
                timeout(std::chrono::microseconds(round % 50), waits(&channel.receiver, &ended));
            auto got = co_await std::move(bounded);
            (void)co_await sending.join();
            co_return got;
        }());
        EXPECT_EQ(ended.load(), 1);
        if (r) {
            EXPECT_EQ(*r, round);
        } else {
            // Elapsed: the value was either left in the channel or taken
            // by the work as its deadline passed; never anything else.
            auto left = channel.receiver.try_recv();
            if (left) {
                EXPECT_EQ(*left, round);
            }
        }
    }
}

}  // namespace
}  // namespace runtime
