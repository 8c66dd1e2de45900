#pragma once

// A race of several awaitables: the first to finish wins, the others are
// cancelled and waited for before the race returns, so nothing they use can
// be freed under them. The branches start in a random order each time, so
// that when several are ready at once none is favoured.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/detail/wait_list.hpp"

namespace runtime {

namespace asio = boost::asio;

// What a branch of a race gives: its value, or `std::monostate` for void.
template <class T>
using Raced = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A shuffled order of n branches.
void shuffle_order(std::size_t* order, std::size_t n);

template <class... Ts>
struct RaceState {
    static constexpr std::size_t N = sizeof...(Ts);

    std::mutex mu;
    std::optional<std::variant<Raced<Ts>...>> value;
    std::exception_ptr error;
    bool decided = false;
    std::size_t running = 0;
    std::array<asio::cancellation_signal, N> signals;  // emitted on the race's executor only
    std::array<bool, N> live{};                        // spawned and not yet finished
    WaitList waiters;

    void cancel_others(std::size_t except) {
        for (std::size_t i = 0; i < N; ++i) {
            bool emit = false;
            {
                std::lock_guard lock(mu);
                emit = i != except && live[i];
            }
            if (emit) {
                signals[i].emit(asio::cancellation_type::terminal);
            }
        }
    }

    void branch_finished(std::size_t i) {
        std::lock_guard lock(mu);
        live[i] = false;
        --running;
        waiters.wake_all();
    }
};

template <std::size_t I, class T, class State>
asio::awaitable<void> run_branch(std::shared_ptr<State> st, asio::awaitable<T> body) {
    bool won = false;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            std::lock_guard lock(st->mu);
            if (!st->decided) {
                st->decided = won = true;
                st->value.emplace(std::in_place_index<I>);
            }
        } else {
            auto v = co_await std::move(body);
            std::lock_guard lock(st->mu);
            if (!st->decided) {
                st->decided = won = true;
                st->value.emplace(std::in_place_index<I>, std::move(v));
            }
        }
    } catch (...) {
        std::lock_guard lock(st->mu);
        if (!st->decided) {
            st->decided = won = true;
            st->error = std::current_exception();
        }
    }
    if (won) {
        st->cancel_others(I);
    }
    st->branch_finished(I);
}

template <class State, class Tuple, std::size_t... Is>
void start_branch(std::size_t which, const asio::any_io_executor& ex,
                  const std::shared_ptr<State>& st, Tuple& bodies, std::index_sequence<Is...>) {
    (
        [&] {
            if (which == Is) {
                asio::co_spawn(
                    ex, run_branch<Is>(st, std::move(std::get<Is>(bodies))),
                    asio::bind_cancellation_slot(st->signals[Is].slot(), asio::detached));
            }
        }(),
        ...);
}

}  // namespace detail

// Runs the branches concurrently on the caller's executor and gives the
// result of the first to finish, by position. If the winner threw, the race
// rethrows its exception. Cancelling the race cancels every branch.
template <class... Ts>
asio::awaitable<std::variant<Raced<Ts>...>> race(asio::awaitable<Ts>... branches) {
    static_assert(sizeof...(Ts) >= 1);
    using State = detail::RaceState<Ts...>;
    constexpr std::size_t N = sizeof...(Ts);
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<State>();
    std::tuple<asio::awaitable<Ts>...> bodies(std::move(branches)...);

    std::array<std::size_t, N> order{};
    detail::shuffle_order(order.data(), N);
    for (std::size_t k = 0; k < N; ++k) {
        std::size_t i = order[k];
        {
            std::lock_guard lock(st->mu);
            if (st->decided) {
                break;  // a branch already finished; the rest never start
            }
            st->live[i] = true;
            ++st->running;
        }
        detail::start_branch(i, ex, st, bodies, std::index_sequence_for<Ts...>{});
    }

    auto ready = [&] { return st->running == 0; };
    const std::function<void()> forward = [st] { st->cancel_others(N); };
    co_await st->waiters.wait(st->mu, ready, forward);

    std::lock_guard lock(st->mu);
    if (st->error) {
        std::rethrow_exception(st->error);
    }
    co_return std::move(*st->value);
}

}  // namespace runtime
