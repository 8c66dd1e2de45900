#pragma once

// The blocking worker pools: work that would hold up an I/O thread (password
// hashing, the system resolver, file reads) runs here, each kind of it on
// threads of its own, and the awaiting coroutine resumes on its own executor
// afterwards.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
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

// The kinds of blocking work. Each kind has threads of its own, so a kind
// that stalls (a resolver that never answers, a file on a mount that hangs)
// holds only its own threads while the others go on being served.
enum class Work {
    General,    // whatever no kind below names
    Passwords,  // password verification alone
    Files,      // page files, certificate and key files, settings files
    Names,      // the system resolver
};

// How many verifications may compute at once, each on a thread of the
// passwords' pool: a verification let through always finds its thread.
inline constexpr std::size_t password_threads = 2;

// The process-wide pool of the general kind.
BlockingPool& blocking_pool();
// The process-wide pool of a kind.
BlockingPool& blocking_pool(Work kind);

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

// What a bounded wait and its job share. The caller's timer decides: the
// job, once done, only stores its result and stops the timer early; past
// the limit the caller takes what is there (nothing) and the job's late
// result is dropped. Whatever runs the caller (a strand, or a context that
// runs its handlers on several threads at once), the timer is only touched
// under the mutex, and a job done before the caller's wait began is seen as
// that wait begins: a wake-up is never lost.
template <class R>
struct Within {
    std::mutex mutex;
    std::optional<R> result;
    bool finished = false;                // the job has given its result
    bool done = false;                    // the caller has its answer, or is gone
    asio::steady_timer* timer = nullptr;  // the caller's, while it waits
};

template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> run_blocking_within(
    BlockingPool& pool, std::chrono::steady_clock::duration limit, std::unique_ptr<Fn> fn) {
    using R = std::invoke_result_t<Fn&>;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto state = std::make_shared<Within<R>>();
    // However the caller's frame ends (its context may be destroyed with
    // the wait pending), the job no longer reaches its timer.
    struct Leave {
        Within<R>& state;
        ~Leave() {
            std::lock_guard lock(state.mutex);
            state.done = true;
            state.timer = nullptr;
        }
    } leave{*state};
    asio::post(pool.executor(), [state, fn = std::move(fn)]() mutable {
        {
            // A caller that stopped waiting before a worker came to its
            // job leaves nothing to do: a stalled kind's queue drains at
            // once when it moves again.
            std::lock_guard lock(state->mutex);
            if (state->done) {
                return;
            }
        }
        std::optional<R> got;
        try {
            got.emplace((*fn)());
        } catch (...) {
            // Nothing to give: the caller gets nothing, as if late.
        }
        fn.reset();
        std::lock_guard lock(state->mutex);
        if (state->done) {
            return;
        }
        state->result = std::move(got);
        state->finished = true;
        if (state->timer != nullptr) {
            state->timer->cancel();
        }
    });
    auto wait = [&state = *state, &timer](auto handler) {
        std::lock_guard lock(state.mutex);
        if (state.finished) {
            timer.expires_at(std::chrono::steady_clock::time_point::min());
        }
        timer.async_wait(std::move(handler));
        state.timer = &timer;
    };
    boost::system::error_code ignored;
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(wait),
                                                                                    token);
    std::optional<R> out;
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->timer = nullptr;
        out = std::move(state->result);
    }
    co_return out;
}

}  // namespace detail

// Runs `fn` on a worker of `pool` and gives its result, or nothing when
// `limit` passes first or `fn` throws. What blocks cannot be cut short, so
// the caller stops waiting instead: a late result is dropped, and a job
// whose caller has given up before a worker took it is not run.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> blocking_within(
    BlockingPool& pool, std::chrono::steady_clock::duration limit, Fn fn) {
    return detail::run_blocking_within(pool, limit, std::make_unique<Fn>(std::move(fn)));
}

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
