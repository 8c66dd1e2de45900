/*
 * Waits on small arrays of readiness states with first_ready, which gives the index of a ready
 * one, or nothing once an optional deadline passes. The states come from oneshot receivers, from a
 * watch receiver with a predicate or from Readiness::now, and the tests send, abort or let time
 * run while the wait is under way. A win reports only an index, so the tests then read the
 * receivers with try_recv to see that the value is still there. Channels and counters live in the
 * test bodies, outside the coroutines that point to them, and must outlast them.
 */
#include "runtime/ready.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Far enough off that a test which wrongly sat out this deadline would visibly hang rather than
// pass.
constexpr auto kNever = std::chrono::hours(1);
// Bounds the wait for a coroutine to report in, so that one which never gets there fails an
// expectation instead of blocking the test.
constexpr auto kReachDeadline = 10s;

// Marks that a waiting coroutine was torn down, whichever way it ended.
struct Ended {
    // Borrowed, so the counter must outlive the coroutine frame that holds the guard. Atomic, as
    // the frame may be destroyed on a worker thread while the test reads the count from its own.
    std::atomic<int>* count;
    ~Ended() { ++*count; }
};

// Starts suspended like any awaitable: nothing here runs until it is awaited or spawned, and what
// the pointers name must stay alive until it ends.
asio::awaitable<std::optional<std::size_t>> first_of(OneshotReceiver<int>* a,
                                                     OneshotReceiver<int>* b,
                                                     std::optional<Steady::time_point> deadline,
                                                     std::atomic<int>* ended) {
    Ended e{ended};
    // The order fixes the result: 0 stands for `a` and 1 for `b`.
    std::array<Readiness, 2> states{a->readiness(), b->readiness()};
    co_return co_await first_ready(std::move(states), deadline);
}

TEST(FirstReady, GivesTheStateThatBecameReadyAndTakesNothing) {
    Runtime rt({.workers = 2});
    // Many rounds, so that the send comes both before the wait looks and
    // while it is suspended.
    for (int round = 0; round < 200; ++round) {
        auto a = oneshot<int>();
        auto b = oneshot<int>();
        auto& rx_a = a.receiver;
        auto& tx_b = b.sender;
        auto& rx_b = b.receiver;
        std::atomic<int> ended{0};
        // The closure is a temporary that lives until block_on returns, so the coroutine can use
        // its reference captures to the end.
        auto got = rt.block_on([&]() -> asio::awaitable<std::optional<std::size_t>> {
            auto waiting = spawn(co_await asio::this_coro::executor,
                                 first_of(&rx_a, &rx_b, std::nullopt, &ended));
            tx_b.send(round);
            auto joined = co_await waiting.join();
            // A join that failed becomes an empty result, which the assertion on index 1 then
            // catches.
            co_return joined.value_or(std::nullopt);
        }());
        ASSERT_EQ(got, std::optional<std::size_t>(1));
        EXPECT_EQ(rx_b.try_recv(), std::optional<int>(round));
        EXPECT_EQ(rx_a.try_recv(), std::nullopt);
        EXPECT_EQ(ended.load(), 1);
    }
}

TEST(FirstReady, ReadyStatesAreGivenInTurn) {
    Runtime rt({.workers = 1});
    auto wins = rt.block_on([]() -> asio::awaitable<std::array<int, 2>> {
        std::array<int, 2> wins{};
        for (int i = 0; i < 1000; ++i) {
            // Both slots are ready before the wait looks, so only the way first_ready chooses
            // between them decides the winner.
            std::array<Readiness, 2> states{Readiness::now(), Readiness::now()};
            auto got = co_await first_ready(std::move(states), std::nullopt);
            ++wins[got.value()];
        }
        co_return wins;
    }());
    // The two counts add up to 1000. A wait that always took the lowest index would give 1000 and
    // 0; a bound of 300 still allows an uneven split.
    EXPECT_GT(wins[0], 300);
    EXPECT_GT(wins[1], 300);
}

TEST(FirstReady, WatchStateIsReadyOnlyOnceItsPredicateHolds) {
    Runtime rt({.workers = 2});
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    WatchSender<int> reached(0);
    auto got = rt.block_on([&]() -> asio::awaitable<std::optional<std::size_t>> {
        auto waiting = spawn(co_await asio::this_coro::executor,
                             [&]() -> asio::awaitable<std::optional<std::size_t>> {
                                 std::array<Readiness, 2> states{
                                     Readiness{}, rx.readiness([](int v) { return v >= 2; })};
                                 // This may run before `seen` subscribes below, so the test relies
                                 // on wait_for accepting a value that is already there, not just a
                                 // later change.
                                 reached.send(1);
                                 co_return co_await first_ready(std::move(states), std::nullopt);
                             });
        auto seen = reached.subscribe();
        auto reaching = timeout(kReachDeadline, seen.wait_for([](int v) { return v == 1; }));
        EXPECT_TRUE(co_await std::move(reaching));
        // A change that does not satisfy the predicate wakes the wait,
        // which goes on.
        tx.send(1);
        // The value is now 1, and 1 >= 2 is false, so the task must still be waiting; the send of
        // 2 is what ends it with index 1.
        EXPECT_FALSE(waiting.is_finished());
        tx.send(2);
        auto joined = co_await waiting.join();
        co_return joined.value_or(std::nullopt);
    }());
    EXPECT_EQ(got, std::optional<std::size_t>(1));
}

TEST(FirstReady, DeadlineGivesNothingAndLeavesTheStatesAsTheyWere) {
    Runtime rt({.workers = 2});
    auto a = oneshot<int>();
    auto b = oneshot<int>();
    auto& tx_a = a.sender;
    auto& rx_a = a.receiver;
    auto& rx_b = b.receiver;
    std::atomic<int> ended{0};
    // Nothing has been sent yet, so only the deadline can end this wait.
    auto got = rt.block_on(first_of(&rx_a, &rx_b, Steady::now() + 5ms, &ended));
    EXPECT_EQ(got, std::nullopt);
    // A deadline already passed still looks at the states once.
    tx_a.send(7);
    // The same receivers are waited on again after a wait that timed out. Slot 0 holds 7 by now,
    // so the result is 0 although the deadline passed a second ago.
    auto late = rt.block_on(first_of(&rx_a, &rx_b, Steady::now() - 1s, &ended));
    EXPECT_EQ(late, std::optional<std::size_t>(0));
    EXPECT_EQ(rx_a.try_recv(), std::optional<int>(7));
}

TEST(FirstReady, AbortEndsTheWaitAndItsCoroutine) {
    Runtime rt({.workers = 2});
    auto a = oneshot<int>();
    auto b = oneshot<int>();
    auto& tx_a = a.sender;
    auto& rx_a = a.receiver;
    auto& rx_b = b.receiver;
    WatchSender<int> reached(0);
    std::atomic<int> ended{0};
    std::atomic<bool> went_on{false};
    auto r = rt.block_on([&]() -> asio::awaitable<JoinResult<void>> {
        auto t = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            auto waiting = first_of(&rx_a, &rx_b, Steady::now() + kNever, &ended);
            reached.send(1);
            (void)co_await std::move(waiting);
            // Reached only if the wait returns normally. An abort has to unwind through this
            // coroutine as well, which leaves the flag false.
            went_on = true;
        });
        auto seen = reached.subscribe();
        auto reaching = timeout(kReachDeadline, seen.wait_for([](int v) { return v == 1; }));
        EXPECT_TRUE(co_await std::move(reaching));
        t.abort();
        co_return co_await t.join();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Aborted);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_FALSE(went_on.load());
    // The states are left usable: the aborted wait took nothing.
    EXPECT_TRUE(tx_a.send(3));
    EXPECT_EQ(rx_a.try_recv(), std::optional<int>(3));
}

TEST(FirstReady, ValueSentAsTheWaitIsAbortedIsNeverLost) {
    Runtime rt({.workers = 4});
    int aborted = 0;
    for (int round = 0; round < 300; ++round) {
        auto a = oneshot<int>();
        auto b = oneshot<int>();
        auto& tx_a = a.sender;
        auto& rx_a = a.receiver;
        auto& rx_b = b.receiver;
        std::atomic<int> ended{0};
        auto r = rt.block_on([&]() -> asio::awaitable<JoinResult<std::optional<std::size_t>>> {
            auto t = spawn(co_await asio::this_coro::executor,
                           first_of(&rx_a, &rx_b, std::nullopt, &ended));
            // The send and the abort from two other strands at once.
            auto ex = co_await asio::this_coro::executor;
            auto sending = spawn(ex, [&]() -> asio::awaitable<void> {
                tx_a.send(round);
                co_return;
            });
            t.abort();
            (void)co_await sending.join();
            co_return co_await t.join();
        }());
        // Either side may win the race: index 0 if the send was seen first, Aborted if not. The
        // value must be in the channel both ways, so round 17 reads 17 in either case.
        if (r) {
            EXPECT_EQ(*r, std::optional<std::size_t>(0));
        } else {
            EXPECT_EQ(r.error(), JoinError::Aborted);
            ++aborted;
        }
        EXPECT_EQ(rx_a.try_recv(), std::optional<int>(round));
        EXPECT_EQ(ended.load(), 1);
    }
    (void)aborted;
}

TEST(FirstReady, DeadlineTimerIsStoppedWhenAStateWins) {
    // On a context of its own, which runs until no work is left: a
    // deadline timer left running would hold it for an hour.
    asio::io_context io;
    auto channel = oneshot<int>();
    std::optional<std::size_t> got;
    auto task = spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        std::array<Readiness, 1> states{channel.receiver.readiness()};
        auto waiting = first_ready(std::move(states), Steady::now() + kNever);
        // One thread runs this context, so the posted send has to wait until the coroutine
        // suspends in first_ready and gives the thread back.
        asio::post(io, [&] { channel.sender.send(1); });
        got = co_await std::move(waiting);
    });
    // Returns once the context has no work left, so `got` can be read without joining the task.
    io.run();
    EXPECT_EQ(got, std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace runtime
