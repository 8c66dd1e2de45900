#pragma once

// Which router of a site waits for the broker to approve its route, and
// under which name the broker's policy lists a subnet. Pure.

#include <optional>
#include <string_view>
#include <vector>

#include "fleet/vpn/picture.hpp"

namespace hub::fleet::vpn::waiting {

// The first policy site whose subnet equals `subnet`, when its name is 1 to
// 32 of a-z, 0-9 and "-".
std::optional<std::string_view> policy_site(const broker::BrokerView& view, const Network& subnet);
// The node's announced routes, truncated, that are not approved.
std::vector<Network> unapproved(const broker::BrokerNode& node);
// The waiting router of the site with that subnet, as a VPN node.
std::optional<model::VpnNode> router(const broker::BrokerView& view, const Network& subnet,
                                     const picture::BuildInput& input);

}  // namespace hub::fleet::vpn::waiting
