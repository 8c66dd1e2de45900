#include "runtime/stoppable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// What a body saw: whether it ran to its end and whether its wait was
// cancelled. Shared, as the body may outlive the test's own frame's turn.
struct Seen {
    std::atomic<bool> ended{false};
    std::atomic<bool> cancelled{false};
};

// Waits `wait` (none: ends without ever waiting), then ends.
asio::awaitable<void> body(std::shared_ptr<Seen> seen, std::chrono::milliseconds wait) {
    if (wait > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        seen->cancelled = ec == asio::error::operation_aborted;
    }
    seen->ended = true;
}

// An operation that completes on a thread of its own rather than through
// its handler's executor, as a socket's close can on its stream's. It
// completes once `go` is given, after the coroutine has suspended: a
// completion that raced the initiation itself would resume the coroutine
// while its own thread is still in the initiation, and free the frame
// under it.
struct Elsewhere {
    std::thread thread;
    std::promise<void> go;
};

template <class Token>
auto completed_elsewhere(Elsewhere& where, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [&where](auto handler) {
            where.thread =
                std::thread([h = std::move(handler), go = where.go.get_future()]() mutable {
                    go.wait();
                    std::move(h)();
                });
        },
        token);
}

// Resumed off its executor, and ends there.
asio::awaitable<void> ends_elsewhere(std::shared_ptr<Seen> seen, Elsewhere& where) {
    co_await completed_elsewhere(where, asio::use_awaitable);
    seen->ended = true;
}

// However its handle goes and whenever its stop is given, a stoppable
// coroutine runs to its end, its body sees a stop only when one was given,
// and a sanitized run finds nothing of it touched once gone. A handle
// dropped early leaves the completion the last owner of the signal; the
// Asio in use has let go of the signal before it calls the completion, so
// a core freed there at once passes here too: the later turn that frees it
// is a margin against an Asio that reaches into the signal after the call,
// and the next test holds the completion to it.
TEST(Stoppable, OutlivesItsCoroutinesEndWhenItsHandleIsDroppedOrStopped) {
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
        bool keep_handle;  // else dropped as soon as spawn returns
        bool stop;         // given while the body waits
        bool cancelled;    // what the body must have seen
    };
    const Case cases[] = {
        {"ends at once, handle dropped", 0ms, false, false, false},
        {"ends at once, handle kept", 0ms, true, false, false},
        {"waits, handle dropped", 5ms, false, false, false},
        {"waits, handle kept to its end", 5ms, true, false, false},
        {"stopped while it waits, handle dropped after", 10s, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto seen = std::make_shared<Seen>();
        Stoppable handle;
        asio::post(io, [&] {
            handle = Stoppable::spawn(io.get_executor(), body(seen, c.wait));
            if (!c.keep_handle) {
                handle = Stoppable();
            }
            if (c.stop) {
                // From within the executor: the emit is given at once.
                asio::post(io, [&] {
                    handle.stop();
                    handle = Stoppable();
                });
            }
        });
        io.run();
        EXPECT_TRUE(seen->ended);
        EXPECT_EQ(seen->cancelled, c.cancelled);
        // Stopping what has ended does nothing.
        if (handle) {
            handle.stop();
            io.restart();
            io.run();
        }
    }
}

// The completion, called on the coroutine's executor as Asio calls it,
// keeps the signal through the call and lets it go on a later turn there.
TEST(Stoppable, ItsCompletionLetsTheSignalGoOnALaterTurn) {
    asio::io_context io;
    auto core = std::make_shared<detail::StopCore>(io.get_executor());
    const std::weak_ptr<detail::StopCore> signal = core;
    bool kept_through_the_call = false;
    asio::post(io, [&, completion = detail::KeepStopCore(std::move(core))]() mutable {
        completion(nullptr);
        kept_through_the_call = !signal.expired();
    });
    io.run();
    EXPECT_TRUE(kept_through_the_call) << "the signal went with the completion's call";
    EXPECT_TRUE(signal.expired()) << "the signal was never let go";
}

// A body that an operation resumed on a thread of its own ends there,
// with its handle dropped at once: its completion still comes through its
// executor, and the signal outlasts the end on the other thread.
TEST(Stoppable, OutlivesABodyThatEndsOffItsExecutor) {
    for (int round = 0; round < 50; ++round) {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        auto seen = std::make_shared<Seen>();
        Elsewhere where;
        asio::post(io, [&] {
            // Runs the body to its wait before it returns.
            (void)Stoppable::spawn(io.get_executor(), ends_elsewhere(seen, where));
            where.go.set_value();
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!seen->ended && std::chrono::steady_clock::now() < until) {
            io.run_for(1ms);
        }
        ASSERT_TRUE(seen->ended) << round;
        where.thread.join();
        work.reset();
        io.run();
    }
}

// Stops come from threads other than the coroutine's strand, at random
// moments around its end, and the handles go on those threads: every one
// is given on the strand, and none reaches a signal gone. Seed printed.
TEST(Stoppable, TakesStopsFromOtherThreadsAroundItsEnd) {
    const auto seed = std::random_device{}();
    std::cout << "seed " << seed << '\n';
    std::mt19937 draw(seed);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    constexpr int rounds = 400;
    std::vector<std::shared_ptr<Seen>> seen;
    std::atomic<int> stoppers_done{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < rounds; ++i) {
        auto strand = asio::make_strand(io.get_executor());
        auto s = std::make_shared<Seen>();
        seen.push_back(s);
        const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3)(draw));
        const auto before_stop =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(draw));
        auto handle = std::make_shared<Stoppable>(Stoppable::spawn(strand, body(s, wait)));
        stoppers.emplace_back([handle, before_stop, &stoppers_done]() mutable {
            std::this_thread::sleep_for(before_stop);
            handle->stop();
            handle.reset();
            ++stoppers_done;
        });
        if (stoppers.size() == 16) {
            for (auto& t : stoppers) {
                t.join();
            }
            stoppers.clear();
        }
    }
    for (auto& t : stoppers) {
        t.join();
    }
    work.reset();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(stoppers_done, rounds);
    for (const auto& s : seen) {
        EXPECT_TRUE(s->ended);
    }
}

}  // namespace
}  // namespace runtime
