#pragma once

// The read side of the VPN in the API: `vpn` and `vpnLoginServer`, the
// `vpnChanged` stream, and the `VpnPicture`, `VpnNode` and `SitePath`
// objects, each a view over one shared, immutable picture.

#include <optional>
#include <string_view>

#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "schema/area.hpp"

namespace hub::fleet::vpn::graphql {

struct VpnQuery {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct VpnSubscription {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
    // The stream of `vpnChanged`; none for any other field.
    static std::optional<::graphql::SubscriptionStream> create_field_stream(
        const ::graphql::ResolveContext& context);
};

// `VpnPicture`, `VpnNode`, `SitePath` and their enums.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::vpn::graphql
