#pragma once

// Approving the route of a site's waiting router through the broker.

#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::vpn::graphql {

struct VpnRouteMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::vpn::graphql
