/*
 * Builds the audit entries for window changes from Window values alone. The four public builders
 * differ in action, message and change document, and all end in entry(), which fills in what they
 * share. Creation records the full document from fields(), and an update compares two such
 * documents, so a member added to fields() shows up in both.
 */
#include "fleet/maintenance/graphql/trail.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <string>
#include <utility>

namespace hub::fleet::maintenance::graphql::trail {

namespace {

namespace json = boost::json;
using events::AuditAction;
using events::AuditTarget;

events::TrailEntry entry(const Window& window, AuditAction action, json::object change,
                         std::string message) {
    events::TrailEntry e;
    e.message = std::move(message);
    e.change = std::move(change);
    e.target = AuditTarget::record(AuditTarget::Kind::MaintenanceWindow, window.id);
    e.severity = events::Severity::Info;
    e.source = events::Source::Hub;
    e.action = action;
    return e;
}

}  // namespace

json::object fields(const Window& window) {
    json::object out;
    out["name"] = window.name;
    out["timezone"] = std::string(window.timezone->name());
    // The rule's members, `kind` among them, land beside `name`, `timezone` and `targets`, so a
    // rule member must not use one of those names. Moving the values is fine because the document
    // is a temporary.
    for (auto& [key, value] : rule_document(window.rule)) {
        out[key] = std::move(value);
    }
    json::array targets;
    for (const Target& t : window.targets) {
        targets.emplace_back(json::object{{"type", stored(t.type())}, {"target", t.value()}});
    }
    out["targets"] = std::move(targets);
    return out;
}

events::TrailEntry window_added(const Window& window) {
    return entry(window, AuditAction::Create, fields(window),
                 fmt::format("Maintenance window {} added.", window.name));
}

events::TrailEntry window_updated(const Window& before, const Window& after) {
    const json::object old_fields = fields(before);
    json::object new_fields = fields(after);
    json::object change;
    // Members are compared as whole values, so targets in another order count as a change. A
    // switch from a single to a manual window gives the new `kind` here, and `startsAt` and
    // `endsAt` as null in the loop below. Two equal windows still give an entry, with an empty
    // change.
    for (auto& [key, value] : new_fields) {
        const json::value* was = old_fields.if_contains(key);
        if (was == nullptr || *was != value) {
            change[key] = value;
        }
    }
    for (const auto& [key, value] : old_fields) {
        if (!new_fields.contains(key)) {
            change[key] = nullptr;
        }
    }
    return entry(after, AuditAction::Update, std::move(change),
                 fmt::format("Maintenance window {} updated.", after.name));
}

events::TrailEntry window_deleted(const Window& window) {
    json::object change{{"name", window.name}, {"kind", stored(kind_of(window.rule))}};
    return entry(window, AuditAction::Delete, std::move(change),
                 fmt::format("Maintenance window {} deleted.", window.name));
}

events::TrailEntry manual_switched(const Window& window) {
    // Action, change and message all follow this one flag, so the window must be passed as it is
    // after the switch.
    const bool on = window.active_manual;
    return entry(window, on ? AuditAction::Activate : AuditAction::Deactivate,
                 json::object{{"activeManual", on}},
                 fmt::format("Maintenance window {} switched {}.", window.name, on ? "on" : "off"));
}

}  // namespace hub::fleet::maintenance::graphql::trail
