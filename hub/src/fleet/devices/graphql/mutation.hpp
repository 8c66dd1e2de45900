#pragma once

// The inventory's root mutations: sites and their wake relays, devices with
// their settings. Each checks the caller's rights, reports every input
// problem at once, runs in one transaction and, when it changes something,
// writes one audit entry in it; the event's signal goes out after commit.

#include "graphql/schema.hpp"
#include "schema/schema.hpp"

namespace hub::fleet::devices::graphql {

// Adds the mutation fields (the types they answer with come from `component`).
void mutation_component(::graphql::SchemaBuilder& builder, schema::Roots& roots);

}  // namespace hub::fleet::devices::graphql
