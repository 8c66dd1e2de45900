#pragma once

// The inventory's root queries `sites`, `device`, `devices` and `tags`, and
// the batch loaders the device and site objects share.

#include "clock.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "pg/pool.hpp"
#include "schema/area.hpp"

namespace hub::fleet::devices::graphql {

// `DevicesQuery`: registers the types and gives `sites`, `device`, `devices`
// and `tags`.
void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

// Makes each loader once, in the schema's loader order, into `data`.
void add_loaders(::graphql::Data& data, const pg::Pool& pool, const clock::SharedClock& clock,
                 ::graphql::LoaderOptions options);

}  // namespace hub::fleet::devices::graphql
