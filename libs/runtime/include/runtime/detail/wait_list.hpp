#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace runtime::detail {

namespace asio = boost::asio;

// A completion handler behind a virtual call, so that waiters of any kind fit
// in one list.
struct ErasedHandler {
    virtual ~ErasedHandler() = default;
    virtual void call(boost::system::error_code ec) = 0;
};

template <class H>
struct HandlerOf final : ErasedHandler {
    explicit HandlerOf(H h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
};

// One suspended coroutine. Whoever flips `done` first (a wake-up, a
// cancellation or its deadline) owns the handler and completes it; the
// others do nothing.
struct Waiter {
    std::atomic<bool> done{false};
    std::unique_ptr<ErasedHandler> handler;
    asio::any_io_executor work;
    // The deadline of a bounded wait, stopped on the waiter's executor
    // when the wait ends otherwise.
    std::shared_ptr<asio::steady_timer> deadline;

    void complete(boost::system::error_code ec) {
        if (done.exchange(true)) {
            return;
        }
        auto h = std::move(handler);
        auto ex = std::move(work);
        asio::post(ex, [h = std::move(h), ec, timer = std::move(deadline)]() mutable {
            if (timer) {
                timer->cancel();
            }
            h->call(ec);
        });
    }
};

// Ends a waiter's wait when its coroutine is cancelled; `forward`, when
// set, is called instead and the wait goes on.
struct OnCancel {
    std::weak_ptr<Waiter> waiter;
    std::function<void()> forward;

    void operator()(asio::cancellation_type_t) {
        auto w = waiter.lock();
        if (!w || w->done.load()) {
            return;
        }
        if (forward) {
            forward();
        } else {
            w->complete(asio::error::operation_aborted);
        }
    }
};

// Throws when the calling coroutine has been cancelled. Called between waking
// and consuming, so that a value is never taken by a coroutine that is about
// to be torn down.
inline asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// The waiters a change has taken off their list, completed when this goes.
// Completing a waiter can run into anything: a context that has been shut
// down destroys the handler posted to it at once, and with it the frame of
// the coroutine that waited, whose holders let go of what they hold (the
// last owner of a watch's sender closes it), each under that state's own
// mutex. So a change takes its waiters under the mutex and completes them
// once the mutex is let go: declare the `Woken` before the lock it
// outlives.
class Woken {
  public:
    Woken() = default;
    Woken(Woken&&) noexcept = default;
    Woken& operator=(Woken&&) = delete;
    Woken(const Woken&) = delete;
    Woken& operator=(const Woken&) = delete;
    ~Woken() {
        for (auto& w : waiters_) {
            w->complete({});
        }
    }

  private:
    friend class WaitList;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The coroutines waiting on one shared state. The state's own mutex guards the
// list: `wait` checks readiness and enqueues under that mutex, and the state
// changes and calls `wake_all` under it too, so no wake-up is lost; the
// waiters are completed by the `Woken` it hands them to, after the mutex
// has been let go.
class WaitList {
  public:
    // Suspends until `ready()` holds at a wake-up. Cancellation ends the wait
    // with an operation_aborted system_error, unless `on_cancel` is given: then
    // it is called instead and the wait goes on until woken.
    //
    // Everything is taken by reference: callers keep `ready` and `on_cancel`
    // as named locals, because GCC 12 can destroy temporaries with captures
    // twice when they appear in a co_await expression.
    template <class Ready>
    asio::awaitable<void> wait(std::mutex& mu, Ready& ready) {
        static const std::function<void()> none;
        co_await wait(mu, ready, none);
    }

    template <class Ready>
    asio::awaitable<void> wait(std::mutex& mu, Ready& ready,
                               const std::function<void()>& on_cancel) {
        for (;;) {
            co_await suspend(mu, ready, on_cancel);
            co_await throw_if_cancelled();
            std::lock_guard lock(mu);
            if (ready()) {
                co_return;
            }
        }
    }

    // Adds a waiter that another wait suspended; call with the state's
    // mutex held.
    void enlist(std::shared_ptr<Waiter> waiter) {
        prune();
        waiters_.push_back(std::move(waiter));
    }

    // Takes every waiter into `woken`, which completes them when it goes.
    // Call with the state's mutex held.
    void wake_all(Woken& woken) {
        if (woken.waiters_.empty()) {
            woken.waiters_ = std::move(waiters_);
        } else {
            std::move(waiters_.begin(), waiters_.end(), std::back_inserter(woken.waiters_));
        }
        waiters_.clear();
    }

  private:
    template <class Ready>
    asio::awaitable<void> suspend(std::mutex& mu, Ready& ready,
                                  const std::function<void()>& on_cancel) {
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [this, &mu, &ready, &on_cancel](auto handler) {
                std::unique_lock lock(mu);
                auto ex = asio::get_associated_executor(handler);
                if (ready()) {
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(boost::system::error_code{});
                    });
                    return;
                }
                auto waiter = std::make_shared<Waiter>();
                waiter->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.template emplace<OnCancel>(std::weak_ptr<Waiter>(waiter), on_cancel);
                }
                waiter->handler =
                    std::make_unique<HandlerOf<decltype(handler)>>(std::move(handler));
                prune();
                waiters_.push_back(std::move(waiter));
            },
            asio::use_awaitable);
    }

    // Cancelled waiters stay in the list until the next wake-up; drop them
    // now and then so that a state that never changes does not grow.
    void prune() {
        if (waiters_.size() < 64) {
            return;
        }
        std::erase_if(waiters_, [](const auto& w) { return w->done.load(); });
    }

    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace runtime::detail
