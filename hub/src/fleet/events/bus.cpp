#include "fleet/events/bus.hpp"

namespace hub::fleet::events {

void AfterCommit::merge(AfterCommit&& other) {
    for (auto& s : other.held_) {
        held_.push_back(std::move(s));
    }
    other.held_.clear();
}

void AfterCommit::publish() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& s : held) {
        bus_.publish(std::move(s));
    }
}

asio::awaitable<pg::Result<void>> commit(pg::Transaction& tx, AfterCommit& signals) {
    auto done = co_await tx.commit();
    if (!done) {
        AfterCommit dropped(std::move(signals));
        co_return done;
    }
    signals.publish();
    co_return done;
}

asio::awaitable<std::optional<EventSummary>> next_event(Receiver& rx, Severity min_severity) {
    // Named, then moved in: GCC 12 destroys a lambda written inside a
    // co_await operand twice.
    auto keep = [min_severity](const Signal& s) -> std::optional<EventSummary> {
        const auto* e = std::get_if<Signal::Event>(&s.kind);
        if (!e || e->event.severity < min_severity) {
            return std::nullopt;
        }
        return e->event;
    };
    co_return co_await next_kept(rx, std::move(keep));
}

}  // namespace hub::fleet::events
