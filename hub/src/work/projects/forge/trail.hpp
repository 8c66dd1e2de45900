#pragma once

// The audit and event entry of one change the projects area sent to
// GitHub: who changed what on which repository and how it ended, without
// the texts the change carried (titles, bodies, descriptions, inputs).

#include <string_view>

#include "fleet/events/trail.hpp"
#include "ids.hpp"
#include "source_exchange/change.hpp"
#include "source_exchange/change/settled.hpp"

namespace hub::work::projects::forge::trail {

// The entry of `change` on the repository (its id and its project's
// slug) with its outcome. Reads nothing and cannot fail.
fleet::events::TrailEntry entry(const source_exchange::Change& change, ids::RepositoryId repository,
                                std::string_view slug,
                                const source_exchange::change::Settled& outcome);

}  // namespace hub::work::projects::forge::trail
