/*
 * Hands out an exclusive turn in arrival order, with a limit on the wait. A call takes a free turn
 * at once only if nobody queues, so newcomers do not overtake; otherwise it queues a ticket number
 * and sleeps until that number is at the front and the turn is free. Running out of time yields
 * nullopt, and the ticket's destructor leaves the queue and wakes the other waiters.
 */
#include "runtime/turn.hpp"

#include <algorithm>

#include "runtime/time.hpp"

namespace runtime {

namespace {

// A place in the queue, given up on every way out of the wait (the limit,
// a cancellation) unless the turn was taken with it.
struct Ticket {
    std::shared_ptr<detail::TurnState> state;
    std::uint64_t id = 0;
    bool served = false;

    Ticket(std::shared_ptr<detail::TurnState> st, std::uint64_t n) : state(std::move(st)), id(n) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        if (served) {
            return;
        }
        // Declared before the lock, so it is destroyed after the mutex is released.
        detail::Woken woken;
        std::lock_guard lock(state->mu);
        std::erase(state->queue, id);
        // The waiter behind may be first now.
        state->waiters.wake_all(woken);
    }
};

bool first_and_free(const detail::TurnState& st, std::uint64_t id) {
    return !st.held && !st.queue.empty() && st.queue.front() == id;
}

asio::awaitable<void> until_first(std::shared_ptr<detail::TurnState> st, std::uint64_t id) {
    auto ready = [&] { return first_and_free(*st, id); };
    co_await st->waiters.wait(st->mu, ready);
}

}  // namespace

asio::awaitable<std::optional<Turn::Held>> Turn::take(
    std::chrono::steady_clock::duration limit) const {
    auto st = state_;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(st->mu);
        if (!st->held && st->queue.empty()) {
            st->held = true;
            id = 0;
        } else {
            id = ++st->next_ticket;
            st->queue.push_back(id);
        }
    }
    if (id == 0) {
        co_return Held(st);
    }
    Ticket ticket(st, id);
    auto waited = co_await timeout(limit, until_first(st, id));
    if (!waited) {
        co_return std::nullopt;
    }
    // Declared after the ticket, so it unlocks first on return; an unserved ticket's destructor
    // locks the same mutex and would otherwise deadlock.
    std::lock_guard lock(st->mu);
    if (!first_and_free(*st, id)) {
        co_return std::nullopt;
    }
    st->queue.pop_front();
    st->held = true;
    ticket.served = true;
    co_return Held(st);
}

}  // namespace runtime
