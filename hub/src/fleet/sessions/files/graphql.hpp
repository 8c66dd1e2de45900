#pragma once

// The files API: `openFiles`, the single-use ticket of a files session
// beside a live SSH session.

#include "graphql/schema.hpp"
#include "schema/schema.hpp"

namespace hub::fleet::sessions::files::graphql {

// Adds the root mutation field; the sessions component registers the
// SessionTicket object it answers.
void component(::graphql::SchemaBuilder& builder, schema::Roots& roots);

}  // namespace hub::fleet::sessions::files::graphql
