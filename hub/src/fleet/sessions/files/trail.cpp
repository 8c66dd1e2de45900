/*
 * Turns the end of a file transfer into an audit entry and writes log entries to the database. The
 * entry is built in memory by entry, with its sentence from message, and audit then writes it;
 * record writes a plain event instead. Both writers open a transaction, write, and commit last, so
 * an early return on an error leaves nothing committed.
 */
#include "fleet/sessions/files/trail.hpp"

#include <boost/json/value.hpp>
#include <utility>

#include "fleet/events/events.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/store.hpp"

namespace hub::fleet::sessions::files::trail {

namespace {

namespace json = boost::json;

// These words go into the audit change, so renaming one makes new entries differ from those
// already written. Failed shares the final return with a value outside the enum.
std::string_view outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return "done";
        case Outcome::Refused:
            return "refused";
        case Outcome::Cancelled:
            return "cancelled";
        case Outcome::Failed:
            break;
    }
    return "failed";
}

}  // namespace

// The views point at string literals, so they stay valid however long the caller keeps them.
std::string_view message(Direction direction, Outcome outcome) {
    const bool up = direction == Direction::Upload;
    switch (outcome) {
        case Outcome::Done:
            return up ? "An operator uploaded a file to the device."
                      : "An operator downloaded a file from the device.";
        case Outcome::Refused:
            return up ? "The hub refused a file upload to the device."
                      : "The hub refused a file download from the device.";
        case Outcome::Cancelled:
            return up ? "A file upload to the device was cancelled."
                      : "A file download from the device was cancelled.";
        case Outcome::Failed:
            break;
    }
    return up ? "A file upload to the device failed." : "A file download from the device failed.";
}

events::TrailEntry entry(const Transfer& transfer, std::optional<protocol::Refusal> refusal,
                         Outcome outcome, const Party& party) {
    events::TrailEntry out;
    out.message = std::string(message(transfer.direction, outcome));
    out.device = events::EventDevice{party.ticket.device, party.device_name};
    // Keys in their sorted order.
    json::object change;
    // A Boost.JSON object keeps its insertion order, so a new key belongs at its sorted place
    // among these lines, not at the end.
    change["bytes"] = transfer.done;
    change["outcome"] = outcome_word(outcome);
    change["path"] = transfer.path;
    // Without a refusal the key is still written, as null, so the change has the same six keys for
    // every transfer.
    change["reason"] = refusal ? json::value(protocol::word(*refusal)) : json::value(nullptr);
    change["sessionId"] = party.ticket.session.to_string();
    change["size"] = transfer.size;
    out.change = std::move(change);
    out.target = events::AuditTarget::record(events::AuditTarget::Kind::File, party.ticket.device);
    out.severity = outcome == Outcome::Failed ? events::Severity::Warning : events::Severity::Info;
    out.source = events::Source::Session;
    out.action = transfer.direction == Direction::Upload ? events::AuditAction::Upload
                                                         : events::AuditAction::Download;
    return out;
}

asio::awaitable<Result<void>> record(pg::Pool pool, events::Bus bus, events::NewEvent event) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    // The same object goes to the write and then to the commit, so it has to live until both are
    // done.
    events::AfterCommit signals(std::move(bus));
    if (auto recorded = co_await events::record(*tx, signals, event); !recorded) {
        co_return std::unexpected(end::events_error(recorded.error()));
    }
    if (auto done = co_await events::commit(*tx, signals); !done) {
        co_return std::unexpected(store::database(done.error()));
    }
    co_return Result<void>{};
}

// The coroutine holds party by reference across its awaits, so the caller must keep it alive until
// the coroutine finishes. The entry is taken by value and moved on into the write.
asio::awaitable<Result<void>> audit(pg::Pool pool, events::Bus bus, const Party& party, Instant at,
                                    events::TrailEntry entry) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    events::Trail trail(party.ticket.op, events::ClientAddr{party.ticket.client_addr},
                        std::move(bus), at);
    auto written = co_await events::Trail::write(std::move(trail), *tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(end::events_error(written.error()));
    }
    // The commit needs what the write returned as well as the transaction, so it can only follow a
    // write that succeeded.
    if (auto done = co_await events::commit(*tx, *written); !done) {
        co_return std::unexpected(store::database(done.error()));
    }
    co_return Result<void>{};
}

}  // namespace hub::fleet::sessions::files::trail
