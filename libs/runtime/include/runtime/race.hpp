#pragma once

// A race of several awaitables: the first to finish wins, the others are
// cancelled and waited for before the race returns, so nothing they use can
// be freed under them. The branches start in a random order each time, so
// that when several are ready at once none is favoured.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

// What a branch of a race gives: its value, or `std::monostate` for void.
template <class T>
using Raced = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A shuffled order of n branches.
void shuffle_order(std::size_t* order, std::size_t n);

template <std::size_t I, class V, class T>
asio::awaitable<std::optional<V>> race_branch(asio::awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        co_return std::optional<V>(std::in_place, std::in_place_index<I>);
    } else {
        co_return std::optional<V>(std::in_place, std::in_place_index<I>, co_await std::move(body));
    }
}

}  // namespace detail

// Runs the branches concurrently on the caller's executor and gives the
// result of the first to finish, by position. If the winner threw, the race
// rethrows its exception. Cancelling the race cancels every branch.
template <class... Ts>
asio::awaitable<std::variant<Raced<Ts>...>> race(asio::awaitable<Ts>... branches) {
    static_assert(sizeof...(Ts) >= 1);
    using V = std::variant<Raced<Ts>...>;
    constexpr std::size_t N = sizeof...(Ts);
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<std::optional<V>>>(),
                                       asio::deferred));

    std::tuple<asio::awaitable<Ts>...> bodies(std::move(branches)...);
    std::array<std::size_t, N> order{};
    detail::shuffle_order(order.data(), N);
    std::vector<Op> ops;
    ops.reserve(N);
    for (std::size_t k = 0; k < N; ++k) {
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (
                [&] {
                    if (order[k] == Is) {
                        ops.push_back(asio::co_spawn(
                            ex, detail::race_branch<Is, V>(std::move(std::get<Is>(bodies))),
                            asio::deferred));
                    }
                }(),
                ...);
        }
        (std::index_sequence_for<Ts...>{});
    }

    auto [done, errors, values] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = done.front();
    if (errors[first]) {
        std::rethrow_exception(errors[first]);
    }
    co_return std::move(*values[first]);
}

}  // namespace runtime
