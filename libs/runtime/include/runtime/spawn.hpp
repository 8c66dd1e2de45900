#pragma once

// `spawn_now`: starts a coroutine on an awaitable thread of its own, as
// `asio::co_spawn` does, but a task that ends without ever waiting hands its
// result to the completion handler at once. co_spawn posts such a task's end
// first, which costs the thread a round of its run loop (and a poll of the
// reactor) for each task; on a busy lane that is one round per request. So
// the handler may run before spawn_now returns: use it only where the caller
// has made everything the handler touches ready before the call.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace runtime {

namespace asio = boost::asio;

namespace detail {

// The bottom frame of the spawned thread. Like co_spawn's own, it keeps the
// executors' work counted until the end; unlike it, it does not post an end
// that came without a wait.
template <class Executor, class Handler>
asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor> spawn_now_entry(
    asio::awaitable<void, Executor> task, Executor ex, Handler handler) {
    auto spawn_work = asio::detail::make_co_spawn_work_guard(ex);
    auto handler_work =
        asio::detail::make_co_spawn_work_guard(asio::get_associated_executor(handler, ex));
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    asio::dispatch(handler_work.get_executor(), [handler = std::move(handler), failure]() mutable {
        std::move(handler)(failure);
    });
}

template <class T, class Executor, class Handler>
asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor> spawn_now_entry(
    asio::awaitable<T, Executor> task, Executor ex, Handler handler) {
    auto spawn_work = asio::detail::make_co_spawn_work_guard(ex);
    auto handler_work =
        asio::detail::make_co_spawn_work_guard(asio::get_associated_executor(handler, ex));
    std::exception_ptr failure;
    T value{};
    try {
        value = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    asio::dispatch(handler_work.get_executor(),
                   [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                       std::move(handler)(failure, std::move(value));
                   });
}

template <class Executor>
struct initiate_spawn_now {
    Executor ex;

    template <class Handler, class T>
    void operator()(Handler&& handler, asio::awaitable<T, Executor> task) const {
        using handler_type = std::decay_t<Handler>;
        using cancel_type = asio::detail::co_spawn_cancellation_handler<handler_type, Executor>;
        // A cancellation slot bound to the handler reaches the task, as with
        // co_spawn.
        auto slot = asio::get_associated_cancellation_slot(handler);
        cancel_type* cancel =
            slot.is_connected() ? &slot.template emplace<cancel_type>(handler, ex) : nullptr;
        asio::cancellation_slot proxy(cancel ? cancel->slot() : asio::cancellation_slot());
        asio::cancellation_state state(proxy);
        auto entry =
            spawn_now_entry(std::move(task), ex, handler_type(std::forward<Handler>(handler)));
        // The thread's first step is dispatched through the executor, as
        // co_spawn's entry does with an awaited dispatch (a coroutine frame
        // of its own): on the executor's own thread it runs at once, and an
        // executor that wraps what it runs (a span's) sees it too.
        asio::dispatch(ex,
                       [thread = asio::detail::awaitable_handler<Executor, void>(
                            std::move(entry), ex, proxy, state)]() mutable { thread.launch(); });
    }
};

}  // namespace detail

// Runs `task` on `ex` at once, up to its first wait, and completes `token`
// with (exception_ptr) or (exception_ptr, T) when it ends; see above for
// when that may be before spawn_now returns.
template <class Executor, class AwaitableExecutor, class Token>
auto spawn_now(const Executor& ex, asio::awaitable<void, AwaitableExecutor> task, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr)>(
        detail::initiate_spawn_now<AwaitableExecutor>{AwaitableExecutor(ex)}, token,
        std::move(task));
}

template <class Executor, class T, class AwaitableExecutor, class Token>
requires(!std::is_void_v<T>) auto spawn_now(const Executor& ex,
                                            asio::awaitable<T, AwaitableExecutor> task,
                                            Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, T)>(
        detail::initiate_spawn_now<AwaitableExecutor>{AwaitableExecutor(ex)}, token,
        std::move(task));
}

}  // namespace runtime
