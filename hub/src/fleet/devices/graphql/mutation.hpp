#pragma once

// The inventory's root mutations: sites and their wake relays, devices with
// their settings. Each checks the caller's rights, reports every input
// problem at once, runs in one transaction and, when it changes something,
// writes one audit entry in it; the event's signal goes out after commit.

#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::devices::graphql {

// `DevicesMutation`: the eleven mutation fields, with the device types they
// answer with.
void mutation_component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

}  // namespace hub::fleet::devices::graphql
