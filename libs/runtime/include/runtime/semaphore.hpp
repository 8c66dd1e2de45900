#pragma once

// A counting semaphore for coroutines: permits are owned values given back
// when dropped, waiters are served in the order they came, and a wait may be
// bounded. A waiter that gives up (cancelled, or its deadline passed) leaves
// its place without taking a permit.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.hpp"
#include "runtime/time.hpp"

namespace runtime {

namespace detail {

struct SemaphoreState {
    std::mutex mu;
    std::size_t available = 0;
    // In arrival order; a waiter that gave up stays until it reaches the front.
    std::deque<std::shared_ptr<Waiter>> waiters;

    // One permit back: to the first waiter still waiting, else to the count.
    void release() {
        std::lock_guard lock(mu);
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            if (!w->done.exchange(true)) {
                auto h = std::move(w->handler);
                auto ex = std::move(w->work);
                asio::post(ex, [h = std::move(h)]() mutable { h->call({}); });
                return;
            }
        }
        ++available;
    }
};

}  // namespace detail

// One permit, given back when dropped.
class Permit {
  public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            give_back();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { give_back(); }

  private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    void give_back() {
        if (state_) {
            state_->release();
            state_.reset();
        }
    }
    std::shared_ptr<detail::SemaphoreState> state_;
};

// Copies share one semaphore.
class Semaphore {
  public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->available = permits;
    }

    std::size_t available() const {
        std::lock_guard lock(state_->mu);
        return state_->available;
    }

    // Waiters in line, those that gave up but were not passed over yet
    // included.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mu);
        return state_->waiters.size();
    }

    // A permit now, when one is free and nobody waits before us.
    std::optional<Permit> try_acquire() const {
        std::lock_guard lock(state_->mu);
        if (state_->available == 0 || !state_->waiters.empty()) {
            return std::nullopt;
        }
        --state_->available;
        return Permit(state_);
    }

    // Waits in line for a permit; cancellation ends the wait with an
    // operation_aborted system_error.
    asio::awaitable<Permit> acquire() const {
        auto state = state_;
        // The frame holds the state; the lambda only points at it, since GCC
        // 12 can destroy a temporary's captures twice in a co_await.
        detail::SemaphoreState* held = state.get();
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [held](auto handler) {  // safe in co_await: it holds a plain pointer
                detail::SemaphoreState* state = held;
                std::unique_lock lock(state->mu);
                auto ex = asio::get_associated_executor(handler);
                if (state->available > 0 && state->waiters.empty()) {
                    --state->available;
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(boost::system::error_code{});
                    });
                    return;
                }
                auto waiter = std::make_shared<detail::Waiter>();
                waiter->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.template emplace<GiveUp>(std::weak_ptr<detail::Waiter>(waiter));
                }
                waiter->handler =
                    std::make_unique<detail::HandlerOf<decltype(handler)>>(std::move(handler));
                if (state->waiters.size() >= 64) {
                    // Waiters that gave up while the permits stayed out.
                    std::erase_if(state->waiters, [](const auto& w) { return w->done.load(); });
                }
                state->waiters.push_back(std::move(waiter));
            },
            asio::use_awaitable);
        // Granted: the permit is ours from here, whatever comes next.
        co_return Permit(std::move(state));
    }

    // A permit within `wait`, or nothing once it passed.
    asio::awaitable<std::optional<Permit>> acquire_for(
        std::chrono::steady_clock::duration wait) const {
        auto got = co_await timeout(wait, acquire());
        if (!got) {
            co_return std::nullopt;
        }
        co_return std::move(*got);
    }

  private:
    struct GiveUp {
        std::weak_ptr<detail::Waiter> waiter;
        void operator()(asio::cancellation_type_t) {
            auto w = waiter.lock();
            if (w) {
                w->complete(asio::error::operation_aborted);
            }
        }
    };

    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace runtime
