#pragma once

// The operator's VPN changes through the broker: one-hour router and
// personal keys with their set-up commands, the registration of a computer
// by the ID it shows, and the renewal of a key; and the router site and
// policy name lookups that route approval shares.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/vpn/broker/records.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::vpn::graphql {

namespace asio = boost::asio;

struct VpnMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// "hskey-authreq-" and 24 of A-Z, a-z, 0-9, "-" and "_".
bool is_auth_id(std::string_view text);

// The rights of every VPN change: a signed-in operator's own login or
// browser session.
api_errors::Result<void> rights(const ::graphql::ResolveContext& ctx, std::string_view field);

// The site named by `siteId` that may have a router.
asio::awaitable<api_errors::Result<devices::Site>> router_site_of(
    const ::graphql::ResolveContext& ctx, std::string text);

// The broker policy name of the site's subnet; VALIDATION on `siteId`
// without one.
api_errors::Result<std::string> policy_site(const broker::BrokerView& view,
                                            const devices::Site& site);

// The first untagged node of the operator with exactly that name.
api_errors::Result<std::uint64_t> operator_node(const broker::BrokerView& view,
                                                std::string_view name);

}  // namespace hub::fleet::vpn::graphql
