#pragma once

// The completion handler of a task spawned with a cancellation signal kept
// in shared state: Asio reaches into that signal until the spawned coroutine
// is wholly gone, which is after this handler runs, so the state is let go
// only from a later turn of the executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>

namespace gateway {

template <class State>
struct KeepAlive {
    KeepAlive(std::shared_ptr<State> s, boost::asio::any_io_executor e)
        : state(std::move(s)), ex(std::move(e)) {}
    // Spelled out: Asio moves this handler into a coroutine frame, where GCC
    // 12 can copy a class with an implicit move constructor bitwise.
    KeepAlive(KeepAlive&& o) noexcept : state(std::move(o.state)), ex(std::move(o.ex)) {}
    KeepAlive(const KeepAlive& o) : state(o.state), ex(o.ex) {}

    std::shared_ptr<State> state;
    boost::asio::any_io_executor ex;

    void operator()(std::exception_ptr) {
        boost::asio::post(ex, [s = std::move(state)] {});
    }
};

}  // namespace gateway
