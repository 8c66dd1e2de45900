#pragma once

// The API view of a window and its targets: every kind's fields side by
// side, null where the window's kind has none; `activeNow` asks the
// schema's clock whenever it is resolved. Nothing here reads the database.

#include "fleet/maintenance/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::maintenance::graphql::window {

// `WindowKind`, `Weekday` and `TargetType`.
void register_enums(::graphql::SchemaBuilder& builder);
// `MaintenanceWindow` and `WindowTarget` with the enums and the scalar.
void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output window_output(Window window);

}  // namespace hub::fleet::maintenance::graphql::window
