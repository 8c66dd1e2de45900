#pragma once

// The API's `Site` object: a site with its network, its wake relay and its
// devices paged in name order.

#include "fleet/devices/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::devices::graphql {

::graphql::Output site_output(Site site);
void register_site(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::devices::graphql
