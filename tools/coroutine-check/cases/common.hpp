// What the cases share: an awaitable that takes its argument by value, and
// the shapes the cases build on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace cases {

namespace asio = boost::asio;

template <typename T>
asio::awaitable<void> take(T) {
    co_return;
}

// An aggregate with a destructor (its member's).
struct Named {
    std::string text;
};

// The same with a constructor of its own: made by it, not by aggregate
// initialisation.
struct Built {
    explicit Built(std::string t) : text(std::move(t)) {}
    std::string text;
};

// An aggregate with nothing to destroy.
struct Plain {
    int n;
};

inline Named make_named(std::string s) {
    return Named{std::move(s)};
}

template <typename T>
asio::awaitable<int> produce(T) {
    co_return 1;
}

template <typename T>
T passed(T t) {
    return t;
}

asio::awaitable<void> body();

}  // namespace cases
