#pragma once

// A one-shot channel: one value from one sender to one receiver. Dropping the
// sender without sending makes the receiver see `Closed`.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/closed.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/readiness.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mu;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
  public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { release(); }

    // Sends the value and uses the sender up. False (and the value is
    // dropped) when the receiver has gone or the sender was used.
    bool send(T value) {
        if (!st_) {
            return false;
        }
        bool delivered = false;
        {
            std::lock_guard lock(st_->mu);
            if (!st_->receiver_gone) {
                st_->value.emplace(std::move(value));
                delivered = true;
            }
        }
        release();
        return delivered;
    }

    // The receiver has gone (or this sender is used up).
    bool is_closed() const {
        if (!st_) {
            return true;
        }
        std::lock_guard lock(st_->mu);
        return st_->receiver_gone;
    }

  private:
    void release() {
        if (!st_) {
            return;
        }
        {
            detail::Woken woken;
            std::lock_guard lock(st_->mu);
            st_->sender_gone = true;
            st_->waiters.wake_all(woken);
        }
        st_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
  public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            st_ = std::move(other.st_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { release(); }

    // Waits for the value; `Closed` when the sender went without sending or
    // the value was already taken.
    asio::awaitable<std::expected<T, Closed>> recv() {
        auto st = st_;
        if (!st) {
            co_return std::unexpected(Closed{});
        }
        auto ready = [&] { return st->value || st->sender_gone; };
        co_await st->waiters.wait(st->mu, ready);
        std::lock_guard lock(st->mu);
        if (!st->value) {
            co_return std::unexpected(Closed{});
        }
        auto out = std::move(*st->value);
        st->value.reset();
        co_return out;
    }

    // The value if it has been sent, without waiting.
    std::optional<T> try_recv() {
        if (!st_) {
            return std::nullopt;
        }
        std::lock_guard lock(st_->mu);
        auto out = std::move(st_->value);
        st_->value.reset();
        return out;
    }

    // The sender has gone; a value it sent may still be waiting.
    bool is_closed() const {
        if (!st_) {
            return true;
        }
        std::lock_guard lock(st_->mu);
        return st_->sender_gone;
    }

    // Ready when `recv` would end without waiting, for a wait on several
    // states (runtime/ready.hpp); valid while the receiver lives.
    Readiness readiness() const {
        if (!st_) {
            return Readiness::now();
        }
        auto* st = st_.get();
        return Readiness{&st->mu, &st->waiters,
                         [st] { return st->value.has_value() || st->sender_gone; }};
    }

  private:
    void release() {
        if (!st_) {
            return;
        }
        // A value nobody took goes after the lock.
        std::optional<T> dropped;
        std::lock_guard lock(st_->mu);
        st_->receiver_gone = true;
        dropped = std::move(st_->value);
        st_->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
struct Oneshot {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return Oneshot<T>{OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace runtime
