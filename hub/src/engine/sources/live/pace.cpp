/*
 * Hands out read and change permits per account and spaces the changes. The account's lanes are
 * found or made under the shared mutex, then waited on with the mutex released. A change turn
 * keeps its permit, lanes and shared state alive, and its destructor writes the end time that the
 * next change reads.
 */
#include "engine/sources/live/pace.hpp"

#include "runtime/time.hpp"

namespace hub::engine::sources::live::pace {

namespace asio = boost::asio;

struct ChangeTurn::Shared {
    std::mutex mu;
    std::unordered_map<ids::SourceAccountId, std::shared_ptr<Lanes>> lanes;
};

ChangeTurn::~ChangeTurn() {
    // A moved-from turn has a null pace_, so it writes no time.
    if (pace_) {
        const auto now = clock_->now();
        std::lock_guard lock(pace_->mu);
        // The members are destroyed after this body, so the time is written before the permit goes
        // and the next holder sees it.
        lanes_->last_change = now;
    }
}

Pace::Pace(Waits waits)
    : shared_(std::make_shared<ChangeTurn::Shared>()), waits_(std::move(waits)) {
    if (!waits_.sleep) {
        waits_.sleep = [](std::chrono::nanoseconds wait) -> asio::awaitable<void> {
            co_await runtime::sleep_for(wait);
        };
    }
}

std::shared_ptr<Lanes>& Pace::made(const ids::SourceAccountId& account) {
    auto& l = shared_->lanes[account];
    if (!l) {
        l = std::make_shared<Lanes>();
    }
    return l;
}

std::shared_ptr<Lanes> Pace::lanes(const ids::SourceAccountId& account) {
    std::lock_guard lock(shared_->mu);
    return made(account);
}

// The mutex is held while the step runs and is not recursive, so the step must not call back into
// this Pace.
void Pace::with(const ids::SourceAccountId& account, const std::function<void(Lanes&)>& step) {
    std::lock_guard lock(shared_->mu);
    step(*made(account));
}

asio::awaitable<std::optional<runtime::Permit>> Pace::read(ids::SourceAccountId account) {
    auto l = lanes(account);
    // A free permit needs no deadline.
    if (auto free = l->reads.try_acquire()) {
        co_return free;
    }
    co_return co_await l->reads.acquire_for(waits_.lane);
}

asio::awaitable<std::optional<ChangeTurn>> Pace::change(ids::SourceAccountId account,
                                                        clock::SharedClock clock) {
    auto l = lanes(account);
    auto permit = co_await l->changes.acquire_for(waits_.lane);
    if (!permit) {
        co_return std::nullopt;
    }
    std::optional<clock::Instant> last;
    {
        std::lock_guard lock(shared_->mu);
        last = l->last_change;
    }
    if (last) {
        // If the last turn ended at 10.0 and it is now 10.4, the wait is 0.6 seconds; from 11.0 on
        // there is none.
        const auto wait = *last + change_spacing - clock->now();
        if (wait > clock::Instant::duration::zero()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
            // Sleeps with the permit held, so no other change can slip in; this wait comes on top
            // of the lane wait.
            co_await waits_.sleep(ns);
        }
    }
    co_return ChangeTurn(std::move(*permit), shared_, std::move(l), std::move(clock));
}

}  // namespace hub::engine::sources::live::pace
