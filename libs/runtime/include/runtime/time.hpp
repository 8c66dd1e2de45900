#pragma once

// Waiting for a while and bounding a wait by a deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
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

// Runs `work` for at most `limit`; past it the work is cancelled (and waited
// for) and the result is `Elapsed`.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(std::chrono::steady_clock::duration limit,
                                                   asio::awaitable<T> work) {
    auto r = co_await race(std::move(work), sleep_for(limit));
    if (r.index() == 1) {
        co_return std::unexpected(Elapsed{});
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return std::move(std::get<0>(r));
    }
}

}  // namespace runtime
