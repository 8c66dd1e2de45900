#include "runtime/blocking.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

TEST(Blocking, RunsOnAWorkerAndResumesOnTheCallersStrand) {
    Runtime rt({.workers = 2});
    BlockingPool pool(2);
    auto r = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        auto caller = std::this_thread::get_id();
        auto worker = co_await blocking(pool, [] { return std::this_thread::get_id(); });
        co_return std::pair{worker != caller, strand && strand->running_in_this_thread()};
    }());
    EXPECT_TRUE(r.first);
    EXPECT_TRUE(r.second);
}

TEST(Blocking, ExceptionReachesTheCaller) {
    Runtime rt({.workers = 1});
    auto caught = rt.block_on([]() -> asio::awaitable<bool> {
        try {
            co_await blocking([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

// Holds every worker of `pool` until `release` is set.
void hold_every_worker(BlockingPool& pool, std::shared_future<void> release) {
    auto in = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < pool.threads(); ++i) {
        asio::post(pool.executor(), [release, in] {
            in->fetch_add(1);
            release.wait();
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (in->load() < pool.threads() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(in->load(), pool.threads());
}

// Whichever kind's workers are all held, as a stalled file system or
// resolver holds them, every other kind's work is still done, and the
// held kind's own waits past their limit.
TEST(Blocking, EachKindIsServedWhileAnotherKindsWorkersAreAllHeld) {
    Runtime rt({.workers = 1});
    const Work kinds[] = {Work::General, Work::Passwords, Work::Files, Work::Names};
    EXPECT_EQ(blocking_pool(Work::Passwords).threads(), password_threads);
    for (const Work held : kinds) {
        SCOPED_TRACE(static_cast<int>(held));
        std::promise<void> release;
        hold_every_worker(blocking_pool(held), release.get_future().share());
        for (const Work other : kinds) {
            if (other == held) {
                continue;
            }
            const int got = rt.block_on(blocking(blocking_pool(other), [] { return 7; }));
            EXPECT_EQ(got, 7) << static_cast<int>(other);
        }
        const auto own = rt.block_on(
            blocking_within(blocking_pool(held), std::chrono::milliseconds(20), [] { return 7; }));
        EXPECT_FALSE(own.has_value());
        release.set_value();
        EXPECT_EQ(rt.block_on(blocking(blocking_pool(held), [] { return 8; })), 8);
    }
}

TEST(Blocking, AWaitPastItsLimitGivesNothingAndItsJobIsNeverRun) {
    Runtime rt({.workers = 1});
    BlockingPool pool(1);
    EXPECT_EQ(rt.block_on(blocking_within(pool, std::chrono::seconds(20), [] { return 5; })), 5);
    std::promise<void> release;
    hold_every_worker(pool, release.get_future().share());
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const auto late = rt.block_on(blocking_within(pool, std::chrono::milliseconds(20), [ran] {
        ran->store(true);
        return 5;
    }));
    EXPECT_FALSE(late.has_value());
    release.set_value();
    // The one worker takes the jobs in turn: once this one has run, the
    // abandoned one before it has had its turn.
    rt.block_on(blocking(pool, [] {}));
    EXPECT_FALSE(ran->load());
    // A job that throws gives nothing, and its worker lives on.
    const auto thrown = rt.block_on(blocking_within(
        pool, std::chrono::seconds(20), []() -> int { throw std::runtime_error("x"); }));
    EXPECT_FALSE(thrown.has_value());
    EXPECT_EQ(rt.block_on(blocking_within(pool, std::chrono::seconds(20), [] { return 6; })), 6);
}

// The same from a plain io_context's own thread, as a test's or a tool's
// loop runs it.
TEST(Blocking, AWaitPastItsLimitEndsOnAPlainContext) {
    BlockingPool pool(1);
    std::promise<void> release;
    hold_every_worker(pool, release.get_future().share());
    asio::io_context io;
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, blocking_within(pool, std::chrono::milliseconds(20), [] { return 5; }),
                   [&](std::exception_ptr, std::optional<int> value) { got.emplace(value); });
    io.run();
    release.set_value();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

constexpr int rounds_asked = 200;
// Far longer than a quick job takes on a loaded machine: a caller that
// resumes past it was woken by its limit, not by its job.
constexpr auto round_limit = std::chrono::seconds(10);

// What woke the callers of the rounds. Once a limit has woken one, the
// others stop after their round: a wake-up lost is told at once instead of
// at the end of every later round's limit.
struct Wakes {
    std::atomic<int> by_job = 0;    // the job's result, before the limit
    std::atomic<int> early = 0;     // before the limit, without the result
    std::atomic<int> by_limit = 0;  // the limit, which passed first
    std::atomic<bool> stop = false;
    std::mutex mutex;
    std::string first_by_limit;  // which caller's round, and what it got
};

// One caller's rounds of quick jobs, each counted by what ended its wait.
asio::awaitable<void> ask_in_rounds(BlockingPool* pool, int caller, Wakes* wakes) {
    for (int r = 0; r < rounds_asked && !wakes->stop.load(); ++r) {
        const int wanted = caller * rounds_asked + r;
        auto job = [wanted] { return wanted; };
        const auto asked = std::chrono::steady_clock::now();
        auto got = co_await blocking_within(*pool, round_limit, std::move(job));
        if (std::chrono::steady_clock::now() >= asked + round_limit) {
            std::lock_guard lock(wakes->mutex);
            if (wakes->by_limit.fetch_add(1) == 0) {
                wakes->first_by_limit = "caller " + std::to_string(caller) + ", round " +
                                        std::to_string(r) + ", " +
                                        (got == wanted ? "with" : "without") + " its result";
            }
            wakes->stop.store(true);
        } else if (got == wanted) {
            ++wakes->by_job;
        } else {
            ++wakes->early;
        }
    }
}

// Waits on a context whose handlers run on several threads at once, no
// strand between them: a job done before, while or after its caller's wait
// begins wakes the caller with its result. A wake-up lost leaves the caller
// to its limit, far off, which the test tells apart from its job and stops
// at.
TEST(Blocking, AQuickJobWakesItsCallerOnAContextOfManyThreads) {
    BlockingPool pool(4);
    asio::io_context io;
    constexpr int callers = 16;
    Wakes wakes;
    for (int c = 0; c < callers; ++c) {
        asio::co_spawn(io, ask_in_rounds(&pool, c, &wakes), [](std::exception_ptr e) {
            if (e) {
                std::rethrow_exception(e);
            }
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&io] { io.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wakes.by_limit.load(), 0) << "woken by the limit first: " << wakes.first_by_limit;
    EXPECT_EQ(wakes.early.load(), 0) << "woken before the limit without the result";
    EXPECT_EQ(wakes.by_job.load(), callers * rounds_asked);
}

// The process's first OpenSSL call, made on a worker of the process-wide pool,
// leaves nothing behind at exit: the sanitized suite's leak check fails this
// test otherwise.
TEST(Blocking, FirstOpensslUseOnTheSharedPoolLeavesNothingAtExit) {
    Runtime rt({.workers = 1});
    const auto digest = rt.block_on([]() -> asio::awaitable<std::array<unsigned char, 32>> {
        auto job = blocking([] {
            constexpr std::string_view text = "abc";
            std::array<unsigned char, 32> out{};
            unsigned int length = 0;
            EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
            return out;
        });
        co_return co_await std::move(job);
    }());
    // SHA-256 of "abc".
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace runtime
