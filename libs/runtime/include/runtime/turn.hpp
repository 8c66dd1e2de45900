#pragma once

// A turn: an asynchronous lock with one holder that guards nothing but the
// right to go next. Waiters get it in the order they began to wait; one that
// gives up (its limit passed, or it was cancelled) leaves the queue on its
// way out. The holder's `Held` guard gives the turn back when it goes, on
// every path. Copies of a `Turn` share one turn.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace detail {

struct TurnState {
    std::mutex mu;
    bool held = false;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> queue;  // waiting tickets, oldest first
    WaitList waiters;

    void release() {
        Woken woken;
        std::lock_guard lock(mu);
        held = false;
        waiters.wake_all(woken);
    }
};

}  // namespace detail

class Turn {
  public:
    // Holds the turn until it is dropped.
    class Held {
      public:
        Held(Held&& other) noexcept : state_(std::move(other.state_)) {}
        Held& operator=(Held&& other) noexcept {
            if (this != &other) {
                give_back();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { give_back(); }

      private:
        friend class Turn;
        explicit Held(std::shared_ptr<detail::TurnState> st) : state_(std::move(st)) {}
        void give_back() {
            if (auto st = std::move(state_)) {
                st->release();
            }
        }
        std::shared_ptr<detail::TurnState> state_;
    };

    Turn() : state_(std::make_shared<detail::TurnState>()) {}

    // The turn when it is free and nobody waits for it; none otherwise.
    std::optional<Held> try_take() const {
        std::lock_guard lock(state_->mu);
        if (state_->held || !state_->queue.empty()) {
            return std::nullopt;
        }
        state_->held = true;
        return Held(state_);
    }

    // The turn once every earlier waiter has had it; none when `limit` passes
    // first.
    asio::awaitable<std::optional<Held>> take(std::chrono::steady_clock::duration limit) const;

    // Waiters in the queue now (the holder not counted).
    std::size_t waiting() const {
        std::lock_guard lock(state_->mu);
        return state_->queue.size();
    }

  private:
    std::shared_ptr<detail::TurnState> state_;
};

}  // namespace runtime
