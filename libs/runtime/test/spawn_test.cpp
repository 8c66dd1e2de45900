#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> ready(bool fail) {
    if (fail) {
        throw std::runtime_error("failed at once");
    }
    co_return;
}

asio::awaitable<int> ready_value(int v, bool fail) {
    if (fail) {
        throw std::runtime_error("failed at once");
    }
    co_return v;
}

asio::awaitable<int> after_wait(std::chrono::milliseconds d, int v) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return v;
}

std::string what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Called on its context's thread, a task that ends without waiting reaches
// its handler before spawn_now returns, and leaves nothing more for the
// context to run (co_spawn would post its end: one more handler).
TEST(SpawnNow, HandsTheEndOfATaskThatNeverWaitsToItsHandlerAtOnce) {
    struct Case {
        const char* name;
        bool with_value;
        bool fail;
    };
    const Case cases[] = {
        {"no value", false, false},
        {"no value, thrown", false, true},
        {"a value", true, false},
        {"a value, thrown", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        bool ended = false;
        bool ended_on_return = false;
        std::exception_ptr failure;
        std::optional<int> value;
        asio::post(io, [&] {
            if (c.with_value) {
                spawn_now(io.get_executor(), ready_value(5, c.fail),
                          [&](std::exception_ptr e, int v) {
                              ended = true;
                              failure = e;
                              value = v;
                          });
            } else {
                spawn_now(io.get_executor(), ready(c.fail), [&](std::exception_ptr e) {
                    ended = true;
                    failure = e;
                });
            }
            ended_on_return = ended;
        });
        EXPECT_EQ(io.run(), 1u) << "only the posted call ran";
        EXPECT_TRUE(ended_on_return);
        EXPECT_EQ(failure != nullptr, c.fail);
        if (c.fail) {
            EXPECT_EQ(what(failure), "failed at once");
        } else if (c.with_value) {
            EXPECT_EQ(value, 5);
        }
    }
}

TEST(SpawnNow, ATaskThatWaitsEndsThroughItsContext) {
    asio::io_context io;
    std::optional<int> value;
    spawn_now(io.get_executor(), after_wait(5ms, 9),
              [&](std::exception_ptr e, int v) { value = e ? -1 : v; });
    EXPECT_FALSE(value);
    io.run();
    EXPECT_EQ(value, 9);
}

// The serving loop gives up on routes through the slot bound to the handler.
TEST(SpawnNow, ACancellationSlotBoundToTheHandlerReachesTheTask) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool ended = false;
    // safe unowned: the signal outlives `io`'s run, the only thread that emits it.
    spawn_now(io.get_executor(), after_wait(1h, 1),
              asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                  ended = true;
                  failure = e;
              }));
    io.poll();
    EXPECT_FALSE(ended);
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(5s);
    EXPECT_TRUE(ended);
    EXPECT_NE(failure, nullptr);
}

struct Seen {
    int value = 0;
    std::string failure;
    bool on_strand = false;
};

asio::awaitable<void> note_strand(asio::strand<asio::io_context::executor_type> strand,
                                  Seen* seen) {
    seen->on_strand = strand.running_in_this_thread();
    co_return;
}

asio::awaitable<void> await_each(asio::strand<asio::io_context::executor_type> strand, Seen* seen) {
    const auto ex = co_await asio::this_coro::executor;
    seen->value = co_await spawn_now(ex, ready_value(3, false), asio::use_awaitable);
    try {
        co_await spawn_now(ex, ready_value(3, true), asio::use_awaitable);
    } catch (const std::exception& e) {
        seen->failure = e.what();
    }
    co_await spawn_now(strand, note_strand(strand, seen), asio::use_awaitable);
}

// An awaiting caller gets the value or the exception; the task's first step
// already runs through the executor it was given (here a strand the caller
// is not on), as an executor that wraps its work needs.
TEST(SpawnNow, AnAwaitingCallerGetsTheResultAndTheTaskRunsOnItsExecutor) {
    asio::io_context io;
    auto strand = asio::make_strand(io.get_executor());
    Seen seen;
    asio::co_spawn(io, await_each(strand, &seen), asio::detached);
    io.run();
    EXPECT_EQ(seen.value, 3);
    EXPECT_EQ(seen.failure, "failed at once");
    EXPECT_TRUE(seen.on_strand);
}

}  // namespace
}  // namespace runtime
