#pragma once

// Waiting for the first of several states to be ready, or for a deadline,
// in one suspension. Unlike a race, no coroutine is started per state and
// none is cancelled when another one wins: a loop that waits at every turn
// on a socket's next message, a task's result and a few timers pays for
// one wait, and the waits that lost throw nothing.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/wait_list.hpp"
#include "runtime/readiness.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace detail {

// A shuffled order of n states.
void shuffle_order(std::size_t* order, std::size_t n);

template <std::size_t N>
std::optional<std::size_t> ready_one(std::array<Readiness, N>& states) {
    std::array<std::size_t, N> order{};
    shuffle_order(order.data(), N);
    for (const std::size_t i : order) {
        Readiness& s = states[i];
        if (!s.ready) {
            continue;
        }
        if (s.mu == nullptr) {
            if (s.ready()) {
                return i;
            }
            continue;
        }
        std::lock_guard lock(*s.mu);
        if (s.ready()) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace detail

// Waits until one of `states` is ready and gives its position (one chosen
// at random when several are), or nothing once `deadline` has passed.
// Nothing is taken from the state: its owner takes it next with the
// state's own call that does not wait. Cancelling the awaiting coroutine
// ends the wait with an operation_aborted system_error, as at every wait
// of the runtime.
template <std::size_t N>
asio::awaitable<std::optional<std::size_t>> first_ready(
    std::array<Readiness, N> states,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    using boost::system::error_code;
    for (;;) {
        if (auto i = detail::ready_one(states)) {
            co_return i;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            co_return std::nullopt;
        }
        const auto token = asio::as_tuple(asio::use_awaitable);
        auto suspending = asio::async_initiate<decltype(token), void(error_code)>(
            [&states, &deadline](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<detail::Waiter>();
                waiter->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
                waiter->handler =
                    std::make_unique<detail::HandlerOf<decltype(handler)>>(std::move(handler));
                if (deadline) {
                    waiter->deadline = std::make_shared<asio::steady_timer>(ex, *deadline);
                    waiter->deadline->async_wait(asio::bind_executor(
                        ex, [w = std::weak_ptr<detail::Waiter>(waiter)](error_code ec) {
                            if (auto p = w.lock(); p && !ec) {
                                p->complete(asio::error::timed_out);
                            }
                        }));
                }
                if (slot.is_connected()) {
                    slot.template emplace<detail::OnCancel>(std::weak_ptr<detail::Waiter>(waiter),
                                                            std::function<void()>{});
                }
                // Each state is asked and enlisted under its own mutex, so
                // a change after its look wakes the waiter.
                for (Readiness& s : states) {
                    if (!s.ready) {
                        continue;
                    }
                    std::unique_lock<std::mutex> lock;
                    if (s.mu != nullptr) {
                        lock = std::unique_lock(*s.mu);
                    }
                    if (s.ready()) {
                        if (lock) {
                            lock.unlock();
                        }
                        waiter->complete({});
                        return;
                    }
                    if (s.list != nullptr) {
                        s.list->enlist(waiter);
                    }
                }
            },
            token);
        auto [ec] = co_await std::move(suspending);
        auto cancelled = co_await asio::this_coro::cancellation_state;
        if (ec == asio::error::operation_aborted ||
            cancelled.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace runtime
