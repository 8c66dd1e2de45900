/*
 * Turns one change of a request into two rows and one held signal. The request's context is
 * resolved into a trail, whose single instant stamps both rows, and the signal collected while the
 * event is recorded travels back to the caller, who passes it to the commit. An error goes back at
 * the first failing step, so the steps after it do not run.
 */
#include "fleet/events/trail.hpp"

#include "clock.hpp"

namespace hub::fleet::events {

api_errors::Result<Trail> Trail::from_context(const graphql::ResolveContext& ctx) {
    auto bus = api_errors::schema_dependency<Bus>(ctx);
    if (!bus) {
        return std::unexpected(std::move(bus.error()));
    }
    auto op = api_errors::schema_dependency<Operator>(ctx);
    if (!op) {
        return std::unexpected(std::move(op.error()));
    }
    auto client = api_errors::schema_dependency<ClientAddr>(ctx);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    // The dependency can be registered and still hold a null pointer, so it is tested before now()
    // is called through it.
    if (!clock->get()) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the clock is empty")));
    }
    return Trail(op->get(), client->get(), bus->get(), clock->get()->now());
}

asio::awaitable<std::expected<AfterCommit, Error>> Trail::write(Trail trail, pg::Executor db,
                                                                TrailEntry entry) {
    // Only `change` is moved out of the entry here; its device and message are still needed for
    // the event below.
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

// `writer` and `entry` are held by value but `tx` by reference, so the transaction must outlive
// the await.
asio::awaitable<api_errors::Result<void>> write_and_commit(Trail writer, pg::Transaction& tx,
                                                           TrailEntry entry) {
    // The transaction serves as the executor, so both rows belong to it, and a failed write
    // returns before the commit.
    auto written = co_await Trail::write(std::move(writer), tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(api_errors::internal(std::move(written.error())));
    }
    auto committed = co_await commit(tx, *written);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    co_return api_errors::Result<void>{};
}

}  // namespace hub::fleet::events
