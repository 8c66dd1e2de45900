#pragma once

// The blocking worker pool: work that would hold up an I/O thread (password
// hashing, the system resolver, file reads) runs here, and the awaiting
// coroutine resumes on its own executor afterwards.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace runtime {

namespace asio = boost::asio;

class BlockingPool {
  public:
    // `threads` 0 picks a count from the machine.
    explicit BlockingPool(std::size_t threads = 0);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    std::size_t threads() const { return threads_; }

  private:
    std::size_t threads_;
    asio::thread_pool pool_;
};

// The process-wide pool.
BlockingPool& blocking_pool();

namespace detail {

// The callable travels behind a pointer: GCC 12 can copy a closure bitwise
// when it moves it into a coroutine frame.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(BlockingPool& pool,
                                                        std::unique_ptr<Fn> fn) {
    using R = std::invoke_result_t<Fn&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot out{};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, &fn, &out](auto handler) {
            auto back = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool.executor(), [fn = std::move(fn), &out, handler = std::move(handler),
                                         back = std::move(back)]() mutable {
                std::exception_ptr error;
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*fn)();
                    } else {
                        out.emplace((*fn)());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                fn.reset();
                // The work guard travels with the result, so the caller's
                // context counts as busy until the result is handed over.
                // The context may be gone once the handler has run, and this
                // worker still holds a copy of its executor (a strand's
                // share of its service) until the post returns: the handler
                // waits for the worker to let go of it first.
                auto handed = std::make_shared<std::atomic<bool>>(false);
                {
                    auto target = asio::prefer(back, asio::execution::outstanding_work.untracked);
                    asio::post(target, [handler = std::move(handler), error,
                                        guard = std::move(back), handed]() mutable {
                        while (!handed->load(std::memory_order_acquire)) {
                            std::this_thread::yield();
                        }
                        std::move(handler)(error);
                    });
                }
                handed->store(true, std::memory_order_release);
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*out);
    }
}

}  // namespace detail

// Runs `fn` on a worker of `pool` and gives its result; an exception thrown by
// `fn` is rethrown here. The call cannot be cut short: cancelling the awaiting
// coroutine takes effect once `fn` has returned.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> blocking(BlockingPool& pool, Fn fn) {
    return detail::run_blocking(pool, std::make_unique<Fn>(std::move(fn)));
}

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn) {
    return detail::run_blocking(blocking_pool(), std::make_unique<Fn>(std::move(fn)));
}

}  // namespace runtime
