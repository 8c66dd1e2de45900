#pragma once

// The hub's one registry of GitHub connect attempts: at most one attempt,
// every operation on it run under one lock after the time limits, and the
// attempt's snapshot broadcast whenever an operation changed it. Handles are
// cheap copies sharing the slot, the broadcast and the watch's wake signal.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "clock.hpp"
#include "engine/sources/registration/attempt.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/detail/wait_list.hpp"

namespace hub::engine::sources::registration {

class Attempts {
  public:
    static constexpr std::size_t feed_capacity = 32;

    static Attempts make(std::chrono::steady_clock::duration watch_interval,
                         std::chrono::steady_clock::duration end_wait);

    std::chrono::steady_clock::duration watch_interval() const { return shared_->watch_interval; }
    std::chrono::steady_clock::duration end_wait() const { return shared_->end_wait; }

    // Puts a new attempt in the slot, unless the open one's App is made.
    Step<shown::Snapshot> start(Attempt attempt, clock::Instant now);

    // Lock, snapshot, run `f` on the slot, snapshot, unlock, and broadcast
    // the after snapshot when it differs.
    template <class F>
    auto with(F&& f) -> std::invoke_result_t<F&, std::optional<Attempt>&> {
        using R = std::invoke_result_t<F&, std::optional<Attempt>&>;
        std::optional<shown::Snapshot> before;
        std::optional<shown::Snapshot> after;
        auto run = [&]() -> R {
            std::lock_guard lock(shared_->mu);
            auto& slot = shared_->slot;
            if (slot) {
                before = slot->snapshot();
            }
            if constexpr (std::is_void_v<R>) {
                f(slot);
                if (slot) {
                    after = slot->snapshot();
                }
            } else {
                R result = f(slot);
                if (slot) {
                    after = slot->snapshot();
                }
                return result;
            }
        };
        if constexpr (std::is_void_v<R>) {
            run();
            announce(before, after);
        } else {
            R result = run();
            announce(before, after);
            return result;
        }
    }

    // Runs one operation, `op(attempt, now)` returning a `Step<T>`, on the
    // current attempt (the one named by `id` when given), or `Gone`.
    template <class F>
    auto step(std::optional<AttemptId> id, clock::Instant now, F&& op)
        -> std::invoke_result_t<F&, Attempt&, clock::Instant> {
        using R = std::invoke_result_t<F&, Attempt&, clock::Instant>;
        return with([&](std::optional<Attempt>& slot) -> R {
            tidy(slot, now);
            if (!slot || (id && slot->id() != *id)) {
                return std::unexpected(steps::Refusal::Gone);
            }
            return op(*slot, now);
        });
    }

    std::optional<shown::Snapshot> current(clock::Instant now);
    void forget(const AttemptId& id, clock::Instant now);
    runtime::BroadcastReceiver<shown::Snapshot> subscribe() const;
    // How many receivers of the snapshots there are.
    std::size_t followers() const { return shared_->changes.receiver_count(); }

    // One permit: a wake given while nobody waits is kept for the next
    // waiter; wakes do not add up.
    void wake() const;
    boost::asio::awaitable<void> woken() const;

    // Waits at most `end_wait` for attempt `id` to be connected, failed or
    // cancelled; nothing when it is replaced, gone or still open by then.
    boost::asio::awaitable<std::optional<shown::Phase>> ended_within(
        AttemptId id, clock::SharedClock clock) const;

    // Expiry, then the ended attempt forgotten past its keeping.
    static void tidy(std::optional<Attempt>& slot, clock::Instant now);

  private:
    struct Shared {
        std::mutex mu;
        std::optional<Attempt> slot;
        runtime::BroadcastSender<shown::Snapshot> changes{feed_capacity};
        std::mutex wake_mu;
        bool permit = false;
        runtime::detail::WaitList wake_waiters;
        std::chrono::steady_clock::duration watch_interval{};
        std::chrono::steady_clock::duration end_wait{};
    };

    explicit Attempts(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void announce(const std::optional<shown::Snapshot>& before,
                  const std::optional<shown::Snapshot>& after) const;

    std::shared_ptr<Shared> shared_;
};

// Settles one finishing turn exactly once: dropping the guard runs its
// outcome on the attempt if that is still the current one; without an
// outcome given, the turn is released and the App may be finished again.
class Settle {
  public:
    Settle(Attempts attempts, clock::SharedClock clock, AttemptId id, std::uint32_t turn);
    Settle(Settle&& other) noexcept;
    Settle& operator=(Settle&&) = delete;
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle();

    void instead(steps::Finished outcome) { outcome_ = std::move(outcome); }

  private:
    Attempts attempts_;
    clock::SharedClock clock_;
    AttemptId id_;
    std::uint32_t turn_;
    std::optional<steps::Finished> outcome_;
};

}  // namespace hub::engine::sources::registration
