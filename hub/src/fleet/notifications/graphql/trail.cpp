/*
 * Builds the audit entries for a notification channel that is created, updated, deleted or tested.
 * Each builder prepares a JSON change and a sentence and hands them to `entry`, which sorts the
 * keys and fills in what the entries share. `fields` gives the full picture of a channel, and
 * `updated` compares two such pictures. The entries are only built here; writing them is up to the
 * caller.
 */
#include "fleet/notifications/graphql/trail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>

namespace hub::fleet::notifications::graphql::trail {

namespace {

namespace bj = boost::json;
using events::AuditAction;
using events::AuditTarget;

// Members in ascending key order, at every depth.
bj::value ordered(const bj::value& v) {
    // Sorts pointers to the members and then rebuilds the object, because a JSON object keeps
    // insertion order: {"b": 1, "a": {"d": 2, "c": 3}} becomes {"a": {"c": 3, "d": 2}, "b": 1}.
    if (const bj::object* o = v.if_object()) {
        std::vector<std::pair<std::string_view, const bj::value*>> members;
        for (const auto& m : *o) {
            members.emplace_back(std::string_view(m.key().data(), m.key().size()), &m.value());
        }
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        bj::object out;
        for (const auto& [k, value] : members) {
            out[k] = ordered(*value);
        }
        return out;
    }
    return v;
}

bj::array names(const std::vector<std::string>& list) {
    bj::array out;
    for (const std::string& n : list) {
        out.emplace_back(n);
    }
    return out;
}

events::TrailEntry entry(const Channel& channel, AuditAction action, std::string message,
                         bj::object change) {
    events::TrailEntry e;
    e.message = std::move(message);
    // Sorting at this one point lets the builders below insert their keys in whatever order suits
    // them.
    e.change = ordered(change);
    e.target = AuditTarget::record(AuditTarget::Kind::Channel, channel.id);
    e.severity = events::Severity::Info;
    e.source = events::Source::Notification;
    e.action = action;
    return e;
}

}  // namespace

bj::object fields(const ChannelNode& node) {
    const Channel& c = node.channel;
    bj::object out;
    out["kind"] = stored(c.kind);
    out["name"] = c.name;
    out["onByDefault"] = c.on_by_default;
    out["settings"] = channels::to_stored(node.settings);
    // A template counts only when both halves are present. Otherwise the key is still written, as
    // null, so that `updated` can show a template being removed.
    if (c.title_template && c.body_template) {
        out["template"] = bj::object{{"body", *c.body_template}, {"title", *c.title_template}};
    } else {
        out["template"] = nullptr;
    }
    return out;
}

// Lists the names of the secrets that were set or cleared, not their values. A key is left out
// when its list is empty.
void add_touched(bj::object& change, const channels::Touched& touched) {
    if (!touched.set.empty()) {
        change["sealedSet"] = names(touched.set);
    }
    if (!touched.cleared.empty()) {
        change["sealedCleared"] = names(touched.cleared);
    }
}

// Keeps the new value of each key that was added or changed: {"a": 1, "b": 2} against {"a": 1,
// "b": 3, "c": 4} gives {"b": 3, "c": 4}. Nested objects are compared whole, and the order of
// their keys does not matter.
bj::object differing(const bj::object& before, const bj::object& after) {
    bj::object out;
    for (const auto& m : after) {
        const bj::value* old = before.if_contains(m.key());
        if (old == nullptr || *old != m.value()) {
            out[m.key()] = m.value();
        }
    }
    return out;
}

events::TrailEntry created(const ChannelNode& channel, const channels::Touched& touched) {
    bj::object change = fields(channel);
    add_touched(change, touched);
    return entry(channel.channel, AuditAction::Create,
                 fmt::format("Notification channel {} added.", channel.channel.name),
                 std::move(change));
}

events::TrailEntry updated(const ChannelNode& before, const ChannelNode& after,
                           const channels::Touched& touched) {
    const bj::object a = fields(before);
    const bj::object b = fields(after);
    bj::object change = differing(a, b);
    const bj::value* old_settings = a.if_contains("settings");
    const bj::value* new_settings = b.if_contains("settings");
    if (old_settings != nullptr && new_settings != nullptr && old_settings->is_object() &&
        new_settings->is_object()) {
        // `differing` works on one level, so a single changed setting would bring in the whole
        // settings object. This second pass narrows it to the members that differ.
        bj::object inner = differing(old_settings->get_object(), new_settings->get_object());
        if (inner.empty()) {
            // With equal settings the key was not added in the first place, and erasing a missing
            // key does nothing.
            change.erase("settings");
        } else {
            change["settings"] = std::move(inner);
        }
    }
    add_touched(change, touched);
    return entry(after.channel, AuditAction::Update,
                 fmt::format("Notification channel {} updated.", after.channel.name),
                 std::move(change));
}

// Takes the plain record and not a `ChannelNode`, so the entry can be built even for a channel
// whose settings do not decode.
events::TrailEntry deleted(const Channel& channel) {
    bj::object change;
    change["kind"] = stored(channel.kind);
    change["name"] = channel.name;
    return entry(channel, AuditAction::Delete,
                 fmt::format("Notification channel {} deleted.", channel.name), std::move(change));
}

events::TrailEntry tested(const Channel& channel, const Delivery& delivery) {
    bj::object change;
    // A missing code or reason is written as null, so a test entry has the same four keys whether
    // the send worked or not.
    change["code"] = delivery.code ? bj::value(*delivery.code) : bj::value(nullptr);
    change["name"] = channel.name;
    change["ok"] = delivery.ok;
    change["reason"] = delivery.reason ? bj::value(stored(*delivery.reason)) : bj::value(nullptr);
    // The wording follows `reason`, not `ok`: without a reason the sentence says that the test was
    // sent.
    const std::string detail =
        delivery.reason
            ? fmt::format("failed to send a test notification: {}", stored(*delivery.reason))
            : std::string("sent a test notification");
    return entry(channel, AuditAction::Send,
                 fmt::format("Notification channel {} {}.", channel.name, detail),
                 std::move(change));
}

}  // namespace hub::fleet::notifications::graphql::trail
