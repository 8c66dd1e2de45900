#pragma once

// The files API: `openFiles`, the single-use ticket of a files session
// beside a live SSH session.

#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::sessions::files::graphql {

// `FilesMutation`: `openFiles`, answered with the sessions' `SessionTicket`.
void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

}  // namespace hub::fleet::sessions::files::graphql
