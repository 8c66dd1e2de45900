/*
 * Keeps the single connect attempt behind one mutex and broadcasts its snapshot when an operation
 * changed it. Operations on the slot go through `with` and call `tidy` first, so that they see the
 * attempt with its time limits applied. `follow` and `ended_within` build a bounded wait on the
 * broadcast, while `wake` and `woken` are a separate signal with a mutex of its own. `Settle`
 * carries the outcome of a finishing turn back to the slot when it is destroyed.
 */
#include "engine/sources/registration/attempts.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/time.hpp"

namespace hub::engine::sources::registration {

Attempts Attempts::make(std::chrono::steady_clock::duration watch_interval,
                        std::chrono::steady_clock::duration end_wait) {
    auto shared = std::make_shared<Shared>();
    shared->watch_interval = watch_interval;
    shared->end_wait = end_wait;
    return Attempts(std::move(shared));
}

void Attempts::tidy(std::optional<Attempt>& slot, clock::Instant now) {
    if (!slot) {
        return;
    }
    slot->expire(now);
    // Read after `expire`, which may have ended the attempt just now. With 600 seconds of keeping,
    // an attempt that ended at second 1000 is still here at 1599 and dropped at 1600.
    if (auto ended = slot->ended_at(); ended && now >= *ended + ended_kept) {
        slot.reset();
    }
}

void Attempts::announce(const std::optional<shown::Snapshot>& before,
                        const std::optional<shown::Snapshot>& after) const {
    // An emptied slot sends nothing, so a receiver has to ask `current` to learn that an attempt
    // was forgotten.
    if (after && (!before || *before != *after)) {
        shared_->changes.send(*after);
    }
}

Step<shown::Snapshot> Attempts::start(Attempt attempt, clock::Instant now) {
    return with([&](std::optional<Attempt>& slot) -> Step<shown::Snapshot> {
        tidy(slot, now);
        // An open attempt that holds no App is replaced without being ended first; its followers
        // notice by the id in the new snapshot.
        if (slot && slot->holds_app()) {
            return std::unexpected(steps::Refusal::Busy);
        }
        slot.emplace(std::move(attempt));
        return slot->snapshot();
    });
}

std::optional<shown::Snapshot> Attempts::current(clock::Instant now) {
    return with([&](std::optional<Attempt>& slot) -> std::optional<shown::Snapshot> {
        tidy(slot, now);
        if (!slot) {
            return std::nullopt;
        }
        return slot->snapshot();
    });
}

void Attempts::forget(const AttemptId& id, clock::Instant now) {
    with([&](std::optional<Attempt>& slot) {
        tidy(slot, now);
        // The id keeps a late call from dropping a newer attempt that has taken the slot.
        if (slot && slot->id() == id) {
            slot.reset();
        }
    });
}

runtime::BroadcastReceiver<shown::Snapshot> Attempts::subscribe() const {
    return shared_->changes.subscribe();
}

void Attempts::wake() const {
    // Declared before the lock, so it is destroyed after the mutex is released.
    runtime::detail::Woken woken;
    std::lock_guard lock(shared_->wake_mu);
    shared_->permit = true;
    shared_->wake_waiters.wake_all(woken);
}

boost::asio::awaitable<void> Attempts::woken() const {
    // A reference held in the coroutine's own frame: the shared state outlives a handle dropped
    // during the wait.
    auto shared = shared_;
    auto ready = [&] { return shared->permit; };
    for (;;) {
        co_await shared->wake_waiters.wait(shared->wake_mu, ready);
        std::lock_guard lock(shared->wake_mu);
        // Another waiter may have taken the permit before this lock was acquired; then the wait
        // starts again.
        if (shared->permit) {
            shared->permit = false;
            co_return;
        }
    }
}

namespace {

bool is_end(shown::Phase phase) {
    return phase == shown::Phase::Connected || phase == shown::Phase::Failed ||
           phase == shown::Phase::Cancelled;
}

boost::asio::awaitable<std::optional<shown::Phase>> follow(Attempts attempts, AttemptId id,
                                                           clock::SharedClock clock) {
    // Subscribing comes before the first read, as an end falling between the two would otherwise
    // be missed.
    auto receiver = attempts.subscribe();
    auto seen = attempts.current(clock->now());
    for (;;) {
        if (!seen || seen->id != id) {
            co_return std::nullopt;
        }
        if (is_end(seen->phase)) {
            co_return seen->phase;
        }
        auto next = co_await receiver.recv();
        if (next) {
            seen = std::move(*next);
        } else if (std::holds_alternative<runtime::Lagged>(next.error())) {
            // Snapshots were lost, perhaps the one showing the end, so the slot itself is read
            // again.
            seen = attempts.current(clock->now());
        } else {
            co_return std::nullopt;
        }
    }
}

}  // namespace

boost::asio::awaitable<std::optional<shown::Phase>> Attempts::ended_within(
    AttemptId id, clock::SharedClock clock) const {
    auto wait = end_wait();
    auto work = follow(*this, id, std::move(clock));
    auto outcome = co_await runtime::timeout(wait, std::move(work));
    if (!outcome) {
        co_return std::nullopt;
    }
    co_return *outcome;
}

Settle::Settle(Attempts attempts, clock::SharedClock clock, AttemptId id, std::uint32_t turn)
    : attempts_(std::move(attempts)),
      clock_(std::move(clock)),
      id_(id),
      turn_(turn),
      outcome_(steps::Released{}) {}

// Takes the outcome out of `other`, so that when both guards are destroyed just the new one
// settles the turn.
Settle::Settle(Settle&& other) noexcept
    : attempts_(other.attempts_),
      clock_(other.clock_),
      id_(other.id_),
      turn_(other.turn_),
      outcome_(std::exchange(other.outcome_, std::nullopt)) {}

Settle::~Settle() {
    auto outcome = std::exchange(outcome_, std::nullopt);
    if (!outcome) {
        return;
    }
    auto now = clock_->now();
    attempts_.with([&](std::optional<Attempt>& slot) {
        Attempts::tidy(slot, now);
        if (slot && slot->id() == id_) {
            slot->finished(turn_, std::move(*outcome), now);
        }
    });
}

}  // namespace hub::engine::sources::registration
