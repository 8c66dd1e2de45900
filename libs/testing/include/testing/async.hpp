#pragma once

// Running a coroutine to its end inside a test, with a deadline.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// ASSERT_* returns, which a coroutine cannot: this fails the test and ends
// the coroutine (returning void).
#define PELKO_CO_ASSERT(cond)                               \
    do {                                                    \
        if (!(cond)) {                                      \
            ADD_FAILURE() << "assertion failed: " << #cond; \
            co_return;                                      \
        }                                                   \
    } while (0)

namespace pelko::testing {

namespace asio = boost::asio;

// Long enough for any one test's database work; a test that hangs fails
// here instead of stalling the suite.
inline constexpr std::chrono::seconds kAsyncLimit{20};

// Once the coroutine has finished, what it left running on the context (a
// detached task winding down, a request whose client has gone) runs on
// until the context has no work left, at most this long: its frames end in
// their own order. Otherwise they are destroyed midway by the context's
// teardown, service by service with the others' operations still pending,
// an order no code is written for (a pool whose last handle goes there
// waits for its reader thread's context, on which the operation being
// destroyed still holds work). What is still running after that goes with
// the context.
inline constexpr std::chrono::seconds kSettleLimit{5};

namespace detail {
[[noreturn]] void async_deadline_passed(std::chrono::milliseconds limit);
// Runs what is left on `io` (stopped when the coroutine finished) until it
// has no work, at most kSettleLimit; stops it either way.
void settle(asio::io_context& io);
}  // namespace detail

// Runs `make(executor)` (a callable returning asio::awaitable<T>) on a fresh
// io_context with `threads` threads until it finishes or `limit` passes,
// then lets what it started settle (see kSettleLimit). Returns its value;
// rethrows its exception; past the limit it adds a test failure and throws.
template <class Make>
auto run_async(Make&& make, std::chrono::milliseconds limit = kAsyncLimit, int threads = 1) {
    using Aw = std::invoke_result_t<Make, asio::any_io_executor>;
    using T = typename Aw::value_type;
    asio::io_context io(threads);
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    auto finish = [&](std::exception_ptr e, auto... v) {
        error = e;
        if constexpr (sizeof...(v) > 0) {
            if (!e) {
                value.emplace(std::move(v)...);
            }
        } else {
            value.emplace(true);
        }
        done = true;
        io.stop();
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) { finish(e); });
    } else {
        asio::co_spawn(io, make(io.get_executor()),
                       [&](std::exception_ptr e, T v) { finish(e, std::move(v)); });
    }
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) {
        extra.emplace_back([&] { io.run_for(limit); });
    }
    io.run_for(limit);
    io.stop();
    for (auto& t : extra) {
        t.join();
    }
    if (!done) {
        detail::async_deadline_passed(limit);
    }
    detail::settle(io);
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*value);
    }
}

// The same for an awaitable that needs no executor to be made.
template <class T>
T run_awaitable(asio::awaitable<T> aw, std::chrono::milliseconds limit = kAsyncLimit) {
    return run_async([&](asio::any_io_executor) mutable { return std::move(aw); }, limit);
}

}  // namespace pelko::testing
