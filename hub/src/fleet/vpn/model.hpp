#pragma once

// The hub's picture of the mesh VPN as one read saw it: every node with its
// role, path, key state and device, and for each site whether a router
// serves its subnet. Plain values; a finished picture is never changed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "fleet/vpn/broker/records.hpp"
#include "fleet/vpn/network.hpp"
#include "ids.hpp"

namespace hub::fleet::vpn::model {

using clock::Instant;
using ids::DeviceId;
using ids::SiteId;

enum class Role { Hub, Router, Agent, Client, Other };
enum class KeyState { Never, Valid, Expiring, Expired, TaggedWithExpiry };
enum class VpnPath { Direct, PeerRelay, Relayed, Unknown };
enum class RouteState { Serving, Offline, NoRouter };
enum class BrokerState { NotSet, NotInstalled, Ready, Failed };

// The API value names: "HUB", "TAGGED_WITH_EXPIRY", "PEER_RELAY", ...
std::string_view graphql_name(Role v);
std::string_view graphql_name(KeyState v);
std::string_view graphql_name(VpnPath v);
std::string_view graphql_name(RouteState v);
std::string_view graphql_name(BrokerState v);

// The inventory device on a node, with its name at the read.
struct NodeDevice {
    DeviceId id;
    std::string name;
    friend bool operator==(const NodeDevice&, const NodeDevice&) = default;
};

struct VpnNode {
    std::string key;  // the node's public key; never shown
    std::string name;
    std::string os;
    std::vector<std::string> tags;
    std::vector<Network> routes;  // truncated
    std::vector<Network> waiting_routes;
    std::optional<std::string> relay_region;
    std::optional<NodeDevice> device;
    IpAddr address;  // IPv4
    std::optional<Instant> last_seen;
    std::optional<Instant> key_expiry;
    bool online = false;
    bool in_pelko = false;
    VpnPath path = VpnPath::Unknown;
    Role role = Role::Other;
    KeyState key_state = KeyState::Never;
    std::uint8_t path_age = 0;  // reads in a row the path was carried over
};

struct SitePath {
    std::optional<std::size_t> router;  // position in the picture's nodes
    std::optional<VpnNode> waiting_router;
    SiteId site;
    bool has_ping_check = false;
    RouteState state = RouteState::NoRouter;
};

struct Picture {
    VpnNode hub;
    std::vector<SitePath> sites;
    std::vector<VpnNode> nodes;
    std::optional<broker::BrokerView> broker_view;  // exactly when `broker` is Ready
    Instant read_at;
    bool fresh = true;
    BrokerState broker = BrokerState::NotSet;
};

}  // namespace hub::fleet::vpn::model
