/*
 * Builds the audit entries for pausing, resuming, removing and connecting a source account,
 * without writing them. Each public function fills a change object with its own details and picks
 * the action and the wording; entry adds the parts they share.
 */
#include "engine/sources/trail.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

namespace hub::engine::sources::trail {

namespace events = fleet::events;

namespace {

// The text in what completes a sentence after the label: a label of Home with "paused" gives
// "Source account Home paused." The full stop is added here, so callers leave it out.
events::TrailEntry entry(const SourceAccountId& id, std::string_view label, std::string_view what,
                         events::AuditAction action, boost::json::object change) {
    events::TrailEntry e;
    e.message = fmt::format("Source account {} {}.", label, what);
    e.change = std::move(change);
    e.target = events::AuditTarget::record(events::AuditTarget::Kind::SourceAccount, id);
    e.severity = events::Severity::Info;
    e.source = events::Source::Hub;
    e.action = action;
    return e;
}

}  // namespace

events::TrailEntry paused(const Account& account, bool paused) {
    boost::json::object change;
    change["paused"] = paused;
    return entry(account.id, account.label, paused ? "paused" : "resumed",
                 paused ? events::AuditAction::Pause : events::AuditAction::Resume,
                 std::move(change));
}

// The change copies the source, label and instance key, so the entry can be understood without the
// account's row. The count is recorded as 0 when the records are kept, whatever the caller passed.
events::TrailEntry removed(const Account& account, bool delete_records,
                           std::uint64_t records_deleted) {
    boost::json::object change;
    change["source"] = account.source;
    change["label"] = account.label;
    change["instanceKey"] = account.instance_key;
    change["deleteRecords"] = delete_records;
    change["recordsDeleted"] = delete_records ? records_deleted : 0;
    return entry(account.id, account.label,
                 delete_records ? "removed with its records" : "removed; its records are kept",
                 events::AuditAction::Delete, std::move(change));
}

events::TrailEntry connected(const SourceAccountId& id, std::string_view source,
                             std::string_view label, std::string_view instance_key, bool created) {
    boost::json::object change;
    change["source"] = source;
    change["label"] = label;
    change["instanceKey"] = instance_key;
    // States only that a key was stored; the key itself is not even a parameter.
    change["keyStored"] = true;
    // The flag created separates a new account from a new key for an existing one, in both the
    // wording and the action.
    return entry(id, label, created ? "connected" : "given a new key",
                 created ? events::AuditAction::Create : events::AuditAction::Update,
                 std::move(change));
}

}  // namespace hub::engine::sources::trail
