#pragma once

// A broadcast channel with a fixed capacity. Every receiver gets its own copy
// of each value sent after it subscribed, in sending order. Sending never
// waits: when the ring is full the oldest value is overwritten, and a
// receiver that had not read it is told how many it missed (`Lagged`) on its
// next receive, then continues with the oldest value still held. Senders are
// shared handles; when the last one goes, receivers read what is left and
// then see `Closed`.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/closed.hpp"
#include "runtime/detail/wait_list.hpp"

namespace runtime {

namespace asio = boost::asio;

struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(Lagged, Lagged) = default;
};

std::string display(Lagged l);

using RecvError = std::variant<Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    const std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t head = 0;  // position of ring.front()
    std::uint64_t tail = 0;  // position of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    WaitList waiters;
};

// Lives as long as any sender copy; its end closes the channel.
template <class T>
struct SenderLife {
    explicit SenderLife(std::shared_ptr<BroadcastState<T>> s) : st(std::move(s)) {}
    ~SenderLife() {
        Woken woken;
        std::lock_guard lock(st->mu);
        st->closed = true;
        st->waiters.wake_all(woken);
    }
    std::shared_ptr<BroadcastState<T>> st;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
  public:
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
        std::lock_guard lock(st_->mu);
        ++st_->receivers;
        next_ = st_->tail;
    }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // A new receiver that sees what is sent from now on.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(st_); }

    // Waits for the next value. Cancelling the wait loses nothing.
    asio::awaitable<std::expected<T, RecvError>> recv() {
        auto st = st_;
        auto ready = [&] { return next_ < st->tail || st->closed; };
        co_await st->waiters.wait(st->mu, ready);
        std::lock_guard lock(st->mu);
        co_return take();
    }

    // The next value if one is there; nothing when the receiver is up to date
    // and the channel is open.
    std::optional<std::expected<T, RecvError>> try_recv() {
        std::lock_guard lock(st_->mu);
        if (next_ >= st_->tail && !st_->closed) {
            return std::nullopt;
        }
        return take();
    }

  private:
    std::expected<T, RecvError> take() {
        if (next_ < st_->head) {
            Lagged lag{st_->head - next_};
            next_ = st_->head;
            return std::unexpected(RecvError(lag));
        }
        if (next_ < st_->tail) {
            return st_->ring[next_++ - st_->head];
        }
        return std::unexpected(RecvError(Closed{}));
    }

    void release() {
        if (!st_) {
            return;
        }
        std::lock_guard lock(st_->mu);
        --st_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> st_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
  public:
    explicit BroadcastSender(std::size_t capacity)
        : life_(std::make_shared<detail::SenderLife<T>>(
              std::make_shared<detail::BroadcastState<T>>(capacity))) {}

    // Hands the value to every current receiver and gives their number; with
    // no receiver the value is dropped and the result is 0.
    std::size_t send(T value) const {
        auto& st = *life_->st;
        // The value pushed out of the ring goes after the lock, as the
        // waiters are woken.
        std::optional<T> dropped;
        detail::Woken woken;
        std::lock_guard lock(st.mu);
        if (st.receivers == 0) {
            return 0;
        }
        st.ring.push_back(std::move(value));
        ++st.tail;
        if (st.ring.size() > st.capacity) {
            dropped.emplace(std::move(st.ring.front()));
            st.ring.pop_front();
            ++st.head;
        }
        st.waiters.wake_all(woken);
        return st.receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(life_->st); }

    std::size_t receiver_count() const {
        std::lock_guard lock(life_->st->mu);
        return life_->st->receivers;
    }

    std::size_t capacity() const { return life_->st->capacity; }

  private:
    std::shared_ptr<detail::SenderLife<T>> life_;
};

}  // namespace runtime
