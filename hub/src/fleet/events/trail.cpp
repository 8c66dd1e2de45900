#include "fleet/events/trail.hpp"

namespace hub::fleet::events {

asio::awaitable<std::expected<AfterCommit, Error>> Trail::write(Trail trail, pg::Executor db,
                                                                TrailEntry entry) {
    NewAudit row{trail.op_,    trail.at_,    trail.client_addr_.address,
                 entry.action, entry.target, std::move(entry.change)};
    auto audited = co_await audit(db, row);
    if (!audited) {
        co_return std::unexpected(std::move(audited.error()));
    }
    AfterCommit signals(trail.bus_);
    NewEvent event{trail.at_,
                   entry.severity,
                   entry.source,
                   trail.op_.actor.kind,
                   std::move(entry.device),
                   std::move(entry.message)};
    auto recorded = co_await record(db, signals, event);
    if (!recorded) {
        co_return std::unexpected(std::move(recorded.error()));
    }
    co_return signals;
}

}  // namespace hub::fleet::events
