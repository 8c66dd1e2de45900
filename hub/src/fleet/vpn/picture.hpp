#pragma once

// Building the VPN picture from what one read gathered: the hub node's
// status, the broker's view, the inventory's sites and devices, and the
// router devices that have a mesh ping check. Pure: no input or output, no
// clock, no lock.

#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/devices/model.hpp"
#include "fleet/vpn/error.hpp"
#include "fleet/vpn/model.hpp"
#include "fleet/vpn/peers.hpp"

namespace hub::fleet::vpn::picture {

using namespace model;

// Borrowed for one build, not kept.
struct BuildInput {
    const peers::Status& status;
    const std::vector<std::pair<SiteId, Network>>& sites;  // in site name order
    const std::vector<devices::Device>& devices;           // in device name order
    const std::set<DeviceId>& has_ping;
    const std::optional<broker::BrokerView>& broker_view;
    Instant now;
    BrokerState broker = BrokerState::NotSet;
};

// The key of a node that expires within this of the read is EXPIRING.
inline constexpr std::chrono::seconds kExpiringWithin{2'592'000};

// hub, router, agent in that priority; no tags CLIENT, else OTHER.
Role role_of(const std::vector<std::string>& tags);
KeyState key_state_of(bool tagged, const std::optional<Instant>& expiry, Instant now);

// The picture; `Unreadable` when the hub's own entry has no IPv4 address.
std::expected<Picture, Error> build(const BuildInput& input);
// One peer's node; none without an IPv4 mesh address.
std::optional<VpnNode> node(const peers::Peer& peer, const BuildInput& input);
// The inventory device on a node: by address, then full DNS name, then its
// first label against dot-less hosts.
std::optional<NodeDevice> device_by(const std::optional<IpAddr>& address, std::string_view dns_name,
                                    const std::vector<devices::Device>& devices);
// A site's path without its waiting router.
SitePath site_path(SiteId site, const Network& subnet, const std::vector<VpnNode>& nodes,
                   const std::set<DeviceId>& has_ping);
// False for a subnet that overlaps the mesh's ranges or the hub's networks.
bool is_router_site(const Network& subnet);
// Overlaps 172.30.0.0/16.
bool on_hub_networks(const Network& subnet);
// The devices of router nodes that serve a router site, sorted, no repeats.
std::vector<DeviceId> router_devices(const peers::Status& status,
                                     const std::vector<std::pair<SiteId, Network>>& sites,
                                     const std::vector<devices::Device>& devices);
// The new picture with the paths of online, idle nodes carried over.
Picture carry(const Picture& previous, Picture next);

// Full lower-casing of a UTF-8 text.
std::string lowered(std::string_view text);

}  // namespace hub::fleet::vpn::picture
