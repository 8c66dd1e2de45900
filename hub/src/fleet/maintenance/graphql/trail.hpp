#pragma once

// The audit entries of window changes: "Maintenance window {name} added."
// and the like, each with its change document. Pure: no clock, no database.

#include <boost/json/object.hpp>

#include "fleet/events/trail.hpp"
#include "fleet/maintenance/model.hpp"

namespace hub::fleet::maintenance::graphql::trail {

// The window document: `name`, `timezone`, the members of the rule
// document and `targets` as {type, target} objects in the window's order.
boost::json::object fields(const Window& window);

events::TrailEntry window_added(const Window& window);
// The difference of the two window documents: every member added or
// changed with its new value, every member gone as null.
events::TrailEntry window_updated(const Window& before, const Window& after);
// Only `name` and `kind`.
events::TrailEntry window_deleted(const Window& window);
// `activate` or `deactivate` by the state now, written even when unchanged.
events::TrailEntry manual_switched(const Window& window);

}  // namespace hub::fleet::maintenance::graphql::trail
