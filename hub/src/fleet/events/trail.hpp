#pragma once

// The audit writer of one recorded change of a request: one audit row, then
// one event row, both with the time at which the trail was made, in the
// caller's transaction. The event's bus signal comes back held in an
// `AfterCommit`; `commit` sends it once the transaction has committed:
//
//     auto trail = Trail::from_context(ctx);            // before the transaction
//     auto tx = co_await api_errors::begin(ctx);
//     ... write the change ...
//     auto written = co_await Trail::write(std::move(*trail), *tx, entry);
//     if (!written) co_return std::unexpected(api_errors::internal(written.error()));
//     auto done = co_await events::commit(*tx, *written);
//
// A request that records several changes makes a trail for each (merge the
// `AfterCommit`s into one when they share a transaction).

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>

#include "api_errors.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/model.hpp"
#include "graphql/execution.hpp"
#include "pg/session.hpp"

namespace hub::fleet::events {

// One change as a caller describes it.
struct TrailEntry {
    std::string message;                // the event's sentence, for the operator
    std::optional<EventDevice> device;  // the device the change concerns
    boost::json::value change;          // what changed, without secrets
    AuditTarget target;
    Severity severity = Severity::Info;
    Source source = Source::Hub;
    AuditAction action = AuditAction::Update;
};

class Trail {
  public:
    Trail(Operator op, ClientAddr client_addr, Bus bus, Instant at)
        : op_(std::move(op)), client_addr_(client_addr), bus_(std::move(bus)), at_(at) {}

    // The trail of a request: its bus, acting operator and client address,
    // and the time read once from the shared clock (in that order, the first
    // missing one failing with its schema-dependency error). A request
    // without a signed-in operator cannot make one.
    static api_errors::Result<Trail> from_context(const graphql::ResolveContext& ctx);

    // Writes the audit row, then the event row; the event's signal is held
    // in the result until the transaction commits.
    static asio::awaitable<std::expected<AfterCommit, Error>> write(Trail trail, pg::Executor db,
                                                                    TrailEntry entry);

    const Operator& op() const { return op_; }
    const ClientAddr& client_addr() const { return client_addr_; }
    Instant at() const { return at_; }

  private:
    Operator op_;
    ClientAddr client_addr_;
    Bus bus_;
    Instant at_;
};

// Writes the entry in the transaction and commits; the event's signal goes
// out only once the commit has succeeded. A failure of either is INTERNAL.
asio::awaitable<api_errors::Result<void>> write_and_commit(Trail writer, pg::Transaction& tx,
                                                           TrailEntry entry);

}  // namespace hub::fleet::events
