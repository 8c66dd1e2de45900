#pragma once

// Waiting for a while and bounding a wait by a deadline.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/race.hpp"

namespace runtime {

namespace asio = boost::asio;

// The deadline passed before the awaited work finished.
struct Elapsed {
    friend bool operator==(Elapsed, Elapsed) = default;
};

inline std::string_view display(Elapsed) {
    return "the deadline passed";
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);

namespace detail {

// The timer of one bounded wait and the cancellation it sends the work.
// Shared with the timer's handler, which runs after the wait when the wait
// ended first.
struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool waiting = true;  // the work has not ended yet
    bool passed = false;  // the timer fired while it ran, and cancelled it
};

// Lets the deadline go however the wait ends: the awaiting coroutine's
// cancellation no longer reaches the work, and the timer is stopped.
struct DeadlineGuard {
    std::shared_ptr<Deadline> deadline;
    asio::cancellation_state state;
    ~DeadlineGuard() {
        state.slot().clear();
        deadline->waiting = false;
        deadline->timer.cancel();
    }
};

template <class T>
asio::awaitable<std::optional<Raced<T>>> lifted(asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        co_return std::optional<Raced<T>>(std::in_place);
    } else {
        co_return std::optional<Raced<T>>(co_await std::move(work));
    }
}

}  // namespace detail

// Runs `work` for at most `limit`; past it the work is cancelled (and waited
// for) and the result is `Elapsed`. Cancelling the awaiting coroutine
// cancels the work, and the cancellation ends the awaiting coroutine too.
//
// The deadline is a plain timer whose handler cancels the work, not a
// racing branch: a wait that ends in time ends without a cancellation, so
// that no exception is thrown and unwound on the common path.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(std::chrono::steady_clock::duration limit,
                                                   asio::awaitable<T> work) {
    auto ex = co_await asio::this_coro::executor;
    auto state = co_await asio::this_coro::cancellation_state;
    auto deadline = std::make_shared<detail::Deadline>(ex);
    detail::DeadlineGuard guard{deadline, state};
    deadline->timer.expires_after(limit);
    deadline->timer.async_wait(asio::bind_executor(ex, [deadline](boost::system::error_code ec) {
        if (!ec && deadline->waiting) {
            deadline->passed = true;
            deadline->signal.emit(asio::cancellation_type::terminal);
        }
    }));
    if (auto parent = state.slot(); parent.is_connected()) {
        parent.assign([deadline](asio::cancellation_type type) { deadline->signal.emit(type); });
    }
    // safe unowned: this frame holds `deadline` until the work's completion resumes it, and
    // every emit (the timer's, the parent's) runs here on `ex`.
    auto running = asio::co_spawn(
        ex, detail::lifted<T>(std::move(work)),
        asio::bind_cancellation_slot(deadline->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    auto [error, value] = co_await std::move(running);
    deadline->waiting = false;
    if (deadline->passed && state.cancelled() == asio::cancellation_type::none) {
        co_return std::unexpected(Elapsed{});
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return std::move(*value);
    }
}

}  // namespace runtime
