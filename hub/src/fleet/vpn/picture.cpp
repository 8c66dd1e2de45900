/*
 * Turns the facts of one read into a Picture: build makes the hub's node, then a node for each
 * peer with an IPv4 mesh address, sorts them and matches the sites to router nodes. The work for a
 * single peer is in node, which draws on role_of, device_by, path_of and key_state_of.
 * router_devices has to run before build, since its result tells the caller which ping checks to
 * look up for has_ping. carry runs after build and fills gaps in the paths from the previous
 * picture.
 */
#include "fleet/vpn/picture.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "fleet/vpn/waiting.hpp"

namespace hub::fleet::vpn::picture {

namespace {

const Network kMeshV4{IpAddr(boost::asio::ip::make_address_v4("100.64.0.0")), 10};
const Network kMeshV6{IpAddr(boost::asio::ip::make_address_v6("fd7a:115c:a1e0::")), 48};
const Network kHubNetworks{IpAddr(boost::asio::ip::make_address_v4("172.30.0.0")), 16};

// Names, tags and the relay region are cut to these.
constexpr std::size_t kNameLimit = 63;
constexpr std::size_t kOsLimit = 32;
constexpr std::size_t kRelayLimit = 16;

std::optional<IpAddr> first_v4(const std::vector<IpAddr>& addresses) {
    for (const IpAddr& a : addresses) {
        if (a.is_v4()) {
            return a;
        }
    }
    return std::nullopt;
}

std::string_view without_trailing_dot(std::string_view s) {
    if (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view first_label(std::string_view s) {
    return s.substr(0, s.find('.'));
}

// The order of the tests decides: a peer relay wins even for an idle peer or one with a direct
// address, and any other idle peer stays Unknown, which carry may fill in later. relay_region is
// written only for Relayed, and only when the relay has a name.
VpnPath path_of(const peers::Peer& p, std::optional<std::string>& relay_region) {
    if (!p.online) {
        return VpnPath::Unknown;
    }
    if (!p.peer_relay.empty()) {
        return VpnPath::PeerRelay;
    }
    if (!p.active) {
        return VpnPath::Unknown;
    }
    if (!p.cur_addr.empty()) {
        return VpnPath::Direct;
    }
    if (!p.relay.empty()) {
        relay_region = peers::shown(p.relay, kRelayLimit);
    }
    return VpnPath::Relayed;
}

std::uint32_t v4_number(const IpAddr& a) {
    return a.is_v4() ? a.to_v4().to_uint() : 0;
}

bool serves(const std::vector<Network>& routes, const Network& subnet) {
    const Network wanted = subnet.truncated();
    return std::any_of(routes.begin(), routes.end(),
                       [&](const Network& r) { return r.truncated() == wanted; });
}

}  // namespace

std::string lowered(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

Role role_of(const std::vector<std::string>& tags) {
    if (tags.empty()) {
        return Role::Client;
    }
    auto has = [&](std::string_view t) {
        return std::find(tags.begin(), tags.end(), t) != tags.end();
    };
    if (has("tag:hub")) {
        return Role::Hub;
    }
    if (has("tag:router")) {
        return Role::Router;
    }
    if (has("tag:agent")) {
        return Role::Agent;
    }
    return Role::Other;
}

// A tagged node with an expiry is reported as such before the time is looked at, even when it has
// passed. Both limits are inclusive: an expiry equal to now is Expired, one exactly 2,592,000
// seconds (30 days) ahead is Expiring, and one later than that is Valid.
KeyState key_state_of(bool tagged, const std::optional<Instant>& expiry, Instant now) {
    if (!expiry) {
        return KeyState::Never;
    }
    if (tagged) {
        return KeyState::TaggedWithExpiry;
    }
    if (*expiry <= now) {
        return KeyState::Expired;
    }
    if (*expiry <= now + kExpiringWithin) {
        return KeyState::Expiring;
    }
    return KeyState::Valid;
}

std::optional<NodeDevice> device_by(const std::optional<IpAddr>& address, std::string_view dns_name,
                                    const std::vector<devices::Device>& devices) {
    // label points into full, so full must outlive it. "NAS.Example.net." gives the full name
    // "nas.example.net" and the label "nas".
    const std::string full = lowered(without_trailing_dot(dns_name));
    const std::string_view label = first_label(full);
    auto found = [](const devices::Device& d) { return NodeDevice{d.id, d.name}; };
    // Each rule goes through the whole list before the next is tried, so an address match late in
    // the list beats a name match early in it. Within one rule the first device wins.
    if (address) {
        for (const auto& d : devices) {
            if (d.ip && *d.ip == *address) {
                return found(d);
            }
        }
    }
    if (!full.empty()) {
        for (const auto& d : devices) {
            if (lowered(without_trailing_dot(d.host)) == full) {
                return found(d);
            }
        }
    }
    if (!label.empty()) {
        for (const auto& d : devices) {
            // Hosts with a dot are skipped, or nas.other.net would match nas.example.net just
            // because their first labels agree.
            if (d.host.find('.') == std::string::npos && lowered(d.host) == label) {
                return found(d);
            }
        }
    }
    return std::nullopt;
}

std::optional<VpnNode> node(const peers::Peer& peer, const BuildInput& input) {
    auto address = first_v4(peer.mesh_ips);
    if (!address) {
        return std::nullopt;
    }
    VpnNode n;
    n.address = *address;
    n.role = role_of(peer.tags);
    n.device = device_by(address, peer.dns_name, input.devices);
    n.path = path_of(peer, n.relay_region);
    std::string_view label = first_label(peer.dns_name);
    if (label.empty()) {
        label = peer.host_name;
    }
    n.name = peers::shown(label, kNameLimit);
    n.os = peers::shown(peer.os, kOsLimit);
    for (const std::string& t : peer.tags) {
        n.tags.push_back(peers::shown(t, kNameLimit));
    }
    for (const Network& r : peer.primary_routes) {
        n.routes.push_back(r.truncated());
    }
    // address holds a value by now, so a broker node without an IPv4 address, for which first_v4
    // gives none, cannot match.
    if (input.broker_view) {
        for (const broker::BrokerNode& b : input.broker_view->nodes) {
            if (first_v4(b.ips) == address) {
                n.waiting_routes = waiting::unapproved(b);
                break;
            }
        }
    }
    n.key_state = key_state_of(!peer.tags.empty(), peer.key_expiry, input.now);
    // A router stays out here even when it has a device; build sets its flag once a site is found
    // to use it.
    n.in_pelko = n.role == Role::Hub || (n.role != Role::Router && n.device.has_value());
    n.key = peer.public_key;
    n.last_seen = peer.last_seen;
    n.key_expiry = peer.key_expiry;
    n.online = peer.online;
    n.path_age = 0;
    return n;
}

bool on_hub_networks(const Network& subnet) {
    return subnet.overlaps(kHubNetworks);
}

bool is_router_site(const Network& subnet) {
    return !subnet.overlaps(kMeshV4) && !subnet.overlaps(kMeshV6) && !on_hub_networks(subnet);
}

SitePath site_path(SiteId site, const Network& subnet, const std::vector<VpnNode>& nodes,
                   const std::set<DeviceId>& has_ping) {
    SitePath path;
    path.site = site;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const VpnNode& n = nodes[i];
        if (n.role != Role::Router || !serves(n.routes, subnet)) {
            continue;
        }
        // The router is kept as an index into nodes, so it holds only for this order: build must
        // sort before it calls this, and later steps must not reorder or remove nodes.
        path.router = i;
        path.state = n.online ? RouteState::Serving : RouteState::Offline;
        path.has_ping_check = n.device && has_ping.contains(n.device->id);
        return path;
    }
    path.state = RouteState::NoRouter;
    path.has_ping_check = false;
    return path;
}

std::expected<Picture, Error> build(const BuildInput& input) {
    auto hub = node(input.status.self_node, input);
    if (!hub) {
        return std::unexpected(Error::of(Error::Kind::Unreadable));
    }
    Picture picture;
    picture.hub = std::move(*hub);
    if (input.status.peers) {
        for (const auto& [key, peer] : *input.status.peers) {
            if (auto n = node(peer, input)) {
                picture.nodes.push_back(std::move(*n));
            }
        }
    }
    // Peers with the same name and address keep the order of the status map, so equal input gives
    // an equal picture.
    std::stable_sort(picture.nodes.begin(), picture.nodes.end(),
                     [](const VpnNode& a, const VpnNode& b) {
                         if (a.name != b.name) {
                             return a.name < b.name;
                         }
                         return v4_number(a.address) < v4_number(b.address);
                     });
    for (const auto& [site, subnet] : input.sites) {
        if (!is_router_site(subnet)) {
            continue;
        }
        SitePath path = site_path(site, subnet, picture.nodes, input.has_ping);
        if (input.broker_view) {
            path.waiting_router = waiting::router(*input.broker_view, subnet, input);
        }
        picture.sites.push_back(std::move(path));
    }
    for (const SitePath& path : picture.sites) {
        if (path.router) {
            picture.nodes[*path.router].in_pelko = true;
        }
    }
    picture.broker_view = input.broker_view;
    picture.read_at = input.now;
    picture.fresh = true;
    picture.broker = input.broker;
    return picture;
}

// Applies the role, site and route tests of build and site_path to the raw peers, because no nodes
// exist yet at this point.
std::vector<DeviceId> router_devices(const peers::Status& status,
                                     const std::vector<std::pair<SiteId, Network>>& sites,
                                     const std::vector<devices::Device>& devices) {
    std::vector<DeviceId> ids;
    if (!status.peers) {
        return ids;
    }
    for (const auto& [key, peer] : *status.peers) {
        if (role_of(peer.tags) != Role::Router) {
            continue;
        }
        const bool serving = std::any_of(sites.begin(), sites.end(), [&](const auto& s) {
            return is_router_site(s.second) && serves(peer.primary_routes, s.second);
        });
        if (!serving) {
            continue;
        }
        if (auto d = device_by(first_v4(peer.mesh_ips), peer.dns_name, devices)) {
            ids.push_back(d->id);
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Picture carry(const Picture& previous, Picture next) {
    auto carry_one = [&](VpnNode& n) {
        if (n.path != VpnPath::Unknown || !n.online) {
            return;
        }
        const VpnNode* before = nullptr;
        // Nodes are paired by public key, so a node that comes back with a new key takes over no
        // path and keeps age 0.
        if (previous.hub.key == n.key) {
            before = &previous.hub;
        } else {
            for (const VpnNode& p : previous.nodes) {
                if (p.key == n.key) {
                    before = &p;
                    break;
                }
            }
        }
        if (before == nullptr) {
            return;
        }
        // A path read at age 0 is carried at ages 1, 2 and 3. After that the earlier age is 3, the
        // test below fails and the path stays Unknown while the age counts on. It stops at 255,
        // since one more would wrap to 0, the age node gives a new reading.
        n.path_age =
            before->path_age == 255 ? 255 : static_cast<std::uint8_t>(before->path_age + 1);
        if (before->path != VpnPath::Unknown && before->path_age <= 2) {
            n.path = before->path;
            n.relay_region = before->relay_region;
        }
    };
    carry_one(next.hub);
    for (VpnNode& n : next.nodes) {
        carry_one(n);
    }
    return next;
}

}  // namespace hub::fleet::vpn::picture
