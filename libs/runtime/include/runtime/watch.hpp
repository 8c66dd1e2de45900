#pragma once

// A watch value: one sender holds the latest value, any number of receivers
// read it and wait for it to change. Receivers see only the latest value, not
// every one sent. Dropping the sender closes the channel: waiting receivers
// wake and see `Closed` once they have seen the last value. The sender can
// also wait until every receiver has gone. A sender shared by several
// owners lives behind a std::shared_ptr; it closes when the last one lets go.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/closed.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/readiness.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 0;
    WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    // Made by the sender, which counts it under the state's lock.
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
        : st_(std::move(st)), seen_(seen) {}
    WatchReceiver(const WatchReceiver& other) : st_(other.st_), seen_(other.seen_) {
        std::lock_guard lock(st_->mu);
        ++st_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : st_(std::move(other.st_)), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    // The latest value, without marking it seen.
    T borrow() const {
        std::lock_guard lock(st_->mu);
        return st_->value;
    }

    // The latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(st_->mu);
        return st_->version != seen_;
    }

    bool is_closed() const {
        std::lock_guard lock(st_->mu);
        return st_->closed;
    }

    // Waits until a value newer than the last one seen is there, and marks it
    // seen. `Closed` once the sender has gone and nothing new is left.
    asio::awaitable<std::expected<void, Closed>> changed() {
        auto st = st_;
        auto ready = [&] { return st->version != seen_ || st->closed; };
        co_await st->waiters.wait(st->mu, ready);
        std::lock_guard lock(st->mu);
        if (st->version == seen_) {
            co_return std::unexpected(Closed{});
        }
        seen_ = st->version;
        co_return std::expected<void, Closed>{};
    }

    // Waits until the value satisfies `pred` (checked at once, then at each
    // change) and gives that value.
    template <class Pred>
    asio::awaitable<std::expected<T, Closed>> wait_for(Pred pred) {
        auto st = st_;
        for (;;) {
            {
                std::lock_guard lock(st->mu);
                seen_ = st->version;
                if (pred(std::as_const(st->value))) {
                    co_return st->value;
                }
                if (st->closed) {
                    co_return std::unexpected(Closed{});
                }
            }
            auto r = co_await changed();
            if (!r) {
                std::lock_guard lock(st->mu);
                if (pred(std::as_const(st->value))) {
                    co_return st->value;
                }
                co_return std::unexpected(Closed{});
            }
        }
    }

    // Ready when `wait_for(pred)` would end without waiting, for a wait on
    // several states (runtime/ready.hpp); valid while the receiver lives.
    template <class Pred>
    Readiness readiness(Pred pred) const {
        auto* st = st_.get();
        return Readiness{&st->mu, &st->waiters,
                         [st, pred] { return pred(std::as_const(st->value)) || st->closed; }};
    }

  private:
    // The state is let go after its mutex: this may be its last holder.
    void release() {
        if (!st_) {
            return;
        }
        auto st = std::move(st_);
        detail::Woken woken;
        std::lock_guard lock(st->mu);
        if (--st->receivers == 0) {
            st->waiters.wake_all(woken);
        }
    }

    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(T initial)
        : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Replaces the value and wakes every waiting receiver. The value it
    // replaces goes after the lock, as the waiters are woken.
    void send(T value) {
        detail::Woken woken;
        std::lock_guard lock(st_->mu);
        std::swap(st_->value, value);
        ++st_->version;
        st_->waiters.wake_all(woken);
    }

    // Changes the value in place; receivers are told only when `fn` returns
    // true.
    template <class Fn>
    bool send_if_modified(Fn fn) {
        detail::Woken woken;
        std::lock_guard lock(st_->mu);
        if (!fn(st_->value)) {
            return false;
        }
        ++st_->version;
        st_->waiters.wake_all(woken);
        return true;
    }

    T borrow() const {
        std::lock_guard lock(st_->mu);
        return st_->value;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(st_->mu);
        ++st_->receivers;
        return WatchReceiver<T>(st_, st_->version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mu);
        return st_->receivers;
    }

    // Waits until no receiver is left (at once when there is none).
    asio::awaitable<void> receivers_gone() const {
        auto st = st_;
        auto ready = [&] { return st->receivers == 0; };
        co_await st->waiters.wait(st->mu, ready);
    }

  private:
    void close() {
        if (!st_) {
            return;
        }
        detail::Woken woken;
        std::lock_guard lock(st_->mu);
        st_->closed = true;
        st_->waiters.wake_all(woken);
    }

    std::shared_ptr<detail::WatchState<T>> st_;
};

}  // namespace runtime
