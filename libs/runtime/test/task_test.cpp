/*
 * Follows tasks from spawn to join: how a value, an abort and an exception are reported, and how a
 * JoinSet drains, aborts and reaps what it holds. A task that must be caught waiting runs
 * wait_forever, which raises a watch counter just before it suspends; until_reached waits for that
 * counter, so the abort that follows meets a body already entered. The Flag inside such a task
 * then shows that its frame is gone, whether it returned or was torn down.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Runs to the end of `body` or is torn down; either way `ended` is set.
struct Flag {
    // Borrowed: the flag must outlive the task's frame, which may be destroyed on a worker thread.
    std::atomic<bool>* flag;
    ~Flag() { flag->store(true); }
};

// How long a test waits for a task to reach its wait.
constexpr auto kReachDeadline = 10s;

// Waits on `rx`, which never changes; counts itself into `reached` (when
// given) just before it suspends, so that a test acts on a waiting task
// without guessing how long it takes to get there.
asio::awaitable<int> wait_forever(WatchReceiver<int> rx, std::atomic<bool>* ended,
                                  WatchSender<int>* reached = nullptr) {
    // Exists only once the body has been entered. A task aborted before its first step would never
    // set `ended`, which is why tests wait for `reached` before they act.
    Flag f{ended};
    if (reached) {
        // Adds to the current value rather than sending a fixed one, so several tasks can count
        // into one watch. Returning true reports a change, which wakes the receivers.
        reached->send_if_modified([](int& n) {
            ++n;
            return true;
        });
    }
    (void)co_await rx.changed();
    co_return 1;
}

// Whether `count` tasks have reached their wait within the deadline.
asio::awaitable<bool> until_reached(const WatchSender<int>& reached, int count) {
    auto rx = reached.subscribe();
    // Uses >= because the counter may move past `count` before this receiver looks.
    auto waiting = timeout(kReachDeadline, rx.wait_for([count](int n) { return n >= count; }));
    auto seen = co_await std::move(waiting);
    // Two layers can come back empty: the outer one when the time limit ran out, the inner one
    // when wait_for ended without its value. The count was reached only if both are filled.
    co_return seen.has_value() && seen->has_value();
}

TEST(Task, JoinGivesTheValue) {
    Runtime rt({.workers = 4});
    auto r = rt.block_on([]() -> asio::awaitable<JoinResult<int>> {
        auto t = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            co_return 42;
        });
        co_return co_await t.join();
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
}

TEST(Task, AbortWhileSuspendedEndsTheTask) {
    Runtime rt({.workers = 4});
    WatchSender<int> tx(0);
    WatchSender<int> reached(0);
    std::atomic<bool> ended{false};
    auto r = rt.block_on([&]() -> asio::awaitable<JoinResult<int>> {
        auto t = spawn(co_await asio::this_coro::executor,
                       wait_forever(tx.subscribe(), &ended, &reached));
        EXPECT_TRUE(co_await until_reached(reached, 1));
        EXPECT_FALSE(t.is_finished());
        // The abort itself gives no outcome. The join below does, and the task's frame is expected
        // to be gone by then, so `ended` is read only after it.
        t.abort();
        co_return co_await t.join();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Aborted);
    EXPECT_TRUE(ended.load());
}

TEST(Task, AbortBeforeTheTaskRunsKeepsItFromStarting) {
    Runtime rt({.workers = 2});
    std::atomic<bool> ran{false};
    auto r = rt.block_on([&]() -> asio::awaitable<JoinResult<void>> {
        auto t = spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            ran = true;
            co_return;
        });
        t.abort();
        co_return co_await t.join();
    }());
    // The task may have started already on another worker; if it did not, it
    // must not run at all.
    if (!r) {
        EXPECT_EQ(r.error(), JoinError::Aborted);
        EXPECT_FALSE(ran.load());
    } else {
        // A join without an error must mean that the body really ran.
        EXPECT_TRUE(ran.load());
    }
}

TEST(Task, ExceptionIsReportedAsFailed) {
    Runtime rt({.workers = 2});
    auto r = rt.block_on([]() -> asio::awaitable<JoinResult<int>> {
        auto t = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<int> {
            throw std::runtime_error("boom");
            // Never reached, but this co_return makes the lambda a coroutine. Without it the throw
            // would come from the plain call of the lambda, not from inside the task.
            co_return 0;
        });
        co_return co_await t.join();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Failed);
}

TEST(JoinSet, DrainWaitsUpToTheLimitThenAbortsTheRest) {
    Runtime rt({.workers = 4});
    WatchSender<int> tx(0);
    std::atomic<bool> ended{false};
    auto [outcome, left] = rt.block_on([&]() -> asio::awaitable<std::pair<DrainOutcome, bool>> {
        JoinSet<int> set(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            set.spawn([i]() -> asio::awaitable<int> {
                // The sleeps are 0, 1 and 2 ms, far inside the 100 ms limit, so these three make
                // up the finished count of 3.
                co_await sleep_for(std::chrono::milliseconds(i));
                co_return i;
            });
        }
        // Cannot end by itself, so drain has to use its whole limit and then abort this one: 3
        // finished and 1 aborted.
        set.spawn(wait_forever(tx.subscribe(), &ended));
        auto started = std::chrono::steady_clock::now();
        auto out = co_await set.drain(100ms);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        // Awaited before empty() and `ended` are read, so that both are looked at after the set
        // has shut down.
        co_await set.shutdown();
        co_return std::pair{out, set.empty()};
    }());
    EXPECT_EQ(outcome.finished, 3u);
    EXPECT_EQ(outcome.aborted, 1u);
    EXPECT_TRUE(left);
    EXPECT_TRUE(ended.load());
}

TEST(JoinSet, DrainOfFinishedTasksReturnsAtOnce) {
    Runtime rt({.workers = 4});
    auto outcome = rt.block_on([&]() -> asio::awaitable<DrainOutcome> {
        JoinSet<void> set(co_await asio::this_coro::executor);
        for (int i = 0; i < 20; ++i) {
            set.spawn([]() -> asio::awaitable<void> { co_return; });
        }
        // The limit is only a ceiling. Twenty bodies that never wait need far less, so an aborted
        // count above 0 would mean that drain cut one off.
        co_return co_await set.drain(10s);
    }());
    EXPECT_EQ(outcome.finished, 20u);
    EXPECT_EQ(outcome.aborted, 0u);
}

TEST(JoinSet, DroppingTheSetAbortsItsTasks) {
    Runtime rt({.workers = 4});
    WatchSender<int> tx(0);
    WatchSender<int> reached(0);
    std::atomic<bool> ended{false};
    rt.block_on([&]() -> asio::awaitable<void> {
        {
            // Lives in a scope of its own, so its destructor runs while the surrounding coroutine
            // goes on and can watch the task end.
            JoinSet<int> set(co_await asio::this_coro::executor);
            set.spawn(wait_forever(tx.subscribe(), &ended, &reached));
            EXPECT_TRUE(co_await until_reached(reached, 1));
        }
        // The aborted task ends on its own strand; wait for it with a deadline.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // Leaving the scope gave no join to await, so the flag is polled; each sleep suspends this
        // coroutine between looks.
        while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(1ms);
        }
    }());
    EXPECT_TRUE(ended.load());
}

TEST(JoinSet, JoinNextOnAnEmptySetGivesNothing) {
    Runtime rt({.workers = 1});
    auto r = rt.block_on([]() -> asio::awaitable<bool> {
        JoinSet<int> set(co_await asio::this_coro::executor);
        // An empty set must answer with an empty optional; waiting for a task that does not exist
        // would never end.
        co_return (co_await set.join_next()).has_value();
    }());
    EXPECT_FALSE(r);
}

TEST(JoinSet, ReapedResultsCarryTheIdTheirTaskWasGiven) {
    Runtime rt({.workers = 2});
    auto reaped = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
        JoinSet<int> set(co_await asio::this_coro::executor);
        // The lambda is called on the spot and its closure is gone before the body runs. That
        // works because it captures nothing.
        const std::uint64_t good =
            set.spawn_tracked([]() -> asio::awaitable<int> { co_return 7; }());
        const std::uint64_t bad = set.spawn_tracked([]() -> asio::awaitable<int> {
            throw std::runtime_error("failed");
            co_return 0;
        }());
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + kReachDeadline;
        while (out.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            // try_reap does not wait, so the inner loop takes whatever has finished and the outer
            // one sleeps and looks again until both results are in or the deadline passes.
            while (auto r = set.try_reap()) {
                const std::string who = r->first == good ? "good" : r->first == bad ? "bad" : "?";
                out.push_back(
                    who + (r->second ? "=" + std::to_string(*r->second)
                                     : std::string(" ") + std::string(display(r->second.error()))));
            }
            co_await sleep_for(1ms);
        }
        // The two tasks may finish in either order; sorting puts the "bad" entry first.
        std::sort(out.begin(), out.end());
        co_return out;
    }());
    ASSERT_EQ(reaped.size(), 2u);
    // The space shows that the error branch was taken, as a value would have read "bad=". The
    // error's wording is left open.
    EXPECT_EQ(reaped[0].substr(0, 4), "bad ");
    EXPECT_EQ(reaped[1], "good=7");
}

}  // namespace
}  // namespace runtime
