/*
 * Builds the audit entries for two changes to a project: leaving a repository out or restoring it,
 * and confirming a resource. Each function puts the details into a JSON object and a sentence, and
 * about() adds the rest. Nothing is stored here; the caller gets the entry back.
 */
#include "work/projects/graphql/trail.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

namespace hub::work::projects::graphql::trail {

namespace events = fleet::events;

namespace {

// Both kinds of entry target the project, not the repository or resource, whose id is found only
// in the change.
events::TrailEntry about(ProjectId project, std::string message, events::AuditAction action,
                         boost::json::object change) {
    events::TrailEntry e;
    e.message = std::move(message);
    e.change = std::move(change);
    e.target = events::AuditTarget::record(events::AuditTarget::Kind::Project, project);
    e.severity = events::Severity::Info;
    e.source = events::Source::Hub;
    e.action = action;
    return e;
}

}  // namespace

events::TrailEntry left_out(ProjectId project, std::string_view slug, RepositoryId repository,
                            bool left_out) {
    boost::json::object change;
    change["leftOut"] = left_out;
    change["repository"] = repository.to_string();
    // One flag picks wording and action together: true gives "left out of" with Deactivate, false
    // "restored to" with Activate.
    return about(project,
                 fmt::format("A repository was {} project {}.",
                             left_out ? "left out of" : "restored to", slug),
                 left_out ? events::AuditAction::Deactivate : events::AuditAction::Activate,
                 std::move(change));
}

events::TrailEntry confirmed(ProjectId project, std::string_view slug, ResourceId resource,
                             ResourceKind kind) {
    boost::json::object change;
    change["kind"] = word(kind);
    change["resource"] = resource.to_string();
    change["state"] = "confirmed";
    return about(project, fmt::format("A resource of project {} was confirmed.", slug),
                 events::AuditAction::Accept, std::move(change));
}

}  // namespace hub::work::projects::graphql::trail
