#pragma once

// The device object's fields from the metrics and web interface areas:
// readings, chart series, storage, GPUs and the agent's staleness, the kept
// web interfaces and the suggested ones; with their types and loaders.

#include "clock.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/schema.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::devices::graphql::standing::fields {

void register_types(::graphql::SchemaBuilder& builder);

::graphql::Field readings();
::graphql::Field metrics();
::graphql::Field storage();
::graphql::Field gpus();
::graphql::Field metrics_stale();
::graphql::Field web_interfaces();
::graphql::Field web_interface_suggestions();

// ReadingsOf needs the clock; without one it is left out.
void add_loaders(::graphql::Data& data, const pg::Pool& pool, const clock::SharedClock& clock,
                 ::graphql::LoaderOptions options);

}  // namespace hub::fleet::devices::graphql::standing::fields
