#pragma once

// The audit entries of the catalogue's own changes: a repository left out
// or restored, a resource confirmed. Each is about the project.

#include <string_view>

#include "fleet/events/trail.hpp"
#include "work/projects/model.hpp"

namespace hub::work::projects::graphql::trail {

// "A repository was left out of project <slug>." (deactivate), or "... was
// restored to project <slug>." (activate); the change holds `leftOut` and
// `repository`.
fleet::events::TrailEntry left_out(ProjectId project, std::string_view slug,
                                   RepositoryId repository, bool left_out);

// "A resource of project <slug> was confirmed." (accept); the change holds
// `kind`, `resource` and `state`.
fleet::events::TrailEntry confirmed(ProjectId project, std::string_view slug, ResourceId resource,
                                    ResourceKind kind);

}  // namespace hub::work::projects::graphql::trail
