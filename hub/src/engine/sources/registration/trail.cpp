/*
 * Builds the audit entries of the connect flow as plain values; nothing here writes to the
 * database. Each public function gathers its own facts in a JSON object and passes it to one
 * shared builder, which sets target, severity and source alike for all three.
 */
#include "engine/sources/registration/trail.hpp"

#include <boost/json/object.hpp>
#include <string>

namespace hub::engine::sources::registration::trail {

namespace events = fleet::events;

namespace {

events::TrailEntry entry(std::string_view message, events::AuditAction action,
                         boost::json::object change) {
    events::TrailEntry e;
    e.message = std::string(message);
    e.change = std::move(change);
    e.target = events::AuditTarget::setting_key(target);
    e.severity = events::Severity::Info;
    e.source = events::Source::Hub;
    e.action = action;
    return e;
}

// Keeps the key with a JSON null when the text is missing, so a reader of the entry can tell no
// label (null) from an empty one ("").
boost::json::value text_or_null(std::optional<std::string_view> text) {
    if (!text) {
        return nullptr;
    }
    return boost::json::string(*text);
}

std::string_view actor_text(events::ActorKind kind) {
    switch (kind) {
        case events::ActorKind::User:
            return "user";
        case events::ActorKind::Agent:
            return "agent";
        case events::ActorKind::Hub:
            return "hub";
    }
    // Reached only by a value outside the enumerators listed above.
    return "hub";
}

}  // namespace

events::TrailEntry started(std::optional<std::string_view> label,
                           std::optional<std::string_view> organisation, events::ActorKind actor) {
    boost::json::object change;
    change["label"] = text_or_null(label);
    change["organisation"] = text_or_null(organisation);
    change["actor"] = actor_text(actor);
    return entry("A GitHub connection was started.", events::AuditAction::Start, std::move(change));
}

events::TrailEntry cancelled() {
    return entry("A GitHub connection was cancelled.", events::AuditAction::Cancel,
                 boost::json::object{});
}

events::TrailEntry app_created(const shown::App& app) {
    boost::json::object change;
    // The id is stored as text, so a reader that parses JSON numbers as doubles cannot round a
    // large one.
    change["appId"] = std::to_string(app.id);
    change["slug"] = app.slug;
    change["ownerLogin"] = app.owner_login;
    return entry("A GitHub App was made for Pelko.", events::AuditAction::Create,
                 std::move(change));
}

}  // namespace hub::engine::sources::registration::trail
