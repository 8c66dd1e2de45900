#pragma once

// The maintenance area's root fields: the query `maintenanceWindows` and the
// four window mutations. Each asks the guard first; a mutation checks its
// input before any transaction, makes one store change in one transaction
// with one audit entry, and announces the event once it has committed.

#include <string_view>
#include <utility>

#include "api_errors.hpp"
#include "fleet/maintenance/graphql/input.hpp"
#include "fleet/maintenance/model.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::maintenance::graphql {

struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// The id and the validated window of an update, or one VALIDATION error
// holding the id's problem first, then every problem of the form.
api_errors::Result<std::pair<WindowId, NewWindow>> checked_update(
    std::string_view id, input::MaintenanceWindowInput input);

}  // namespace hub::fleet::maintenance::graphql
