/*
 * Checks how a status reading, the site and device lists and an optional broker view become a
 * picture of nodes and site paths. Inputs holds the data, and input() bundles it as the BuildInput
 * that build, node and waiting::router take. Rules that depend on few values, such as role and key
 * state, are checked with tables, while ordering and site paths go through build. The carry test
 * chains pictures, with each result serving as the previous one of the next call. Now is the fixed
 * kNow, so key states do not depend on the real clock.
 */
#include "fleet/vpn/picture.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fleet/vpn/waiting.hpp"
#include "scalars.hpp"

namespace hub::fleet::vpn::picture {
namespace {

using namespace std::chrono_literals;

// A fixed now lets the key expiry cases sit exactly on a boundary, to the second.
const Instant kNow = *scalars::read_date_time("2026-01-10T12:00:00Z");

// The result is dereferenced unchecked, so the text must be a valid address.
IpAddr ip(const char* s) {
    return *scalars::parse_ip(s);
}
Network net(const char* s) {
    return *Network::parse(s);
}

// Without `address` the device has no IP and can be found through its host name alone.
devices::Device device(const char* id, const char* name, const char* host,
                       std::optional<const char*> address = std::nullopt) {
    devices::Device d;
    d.id = *DeviceId::parse(id);
    d.name = name;
    d.host = host;
    if (address) {
        d.ip = ip(*address);
    }
    return d;
}

// Leaves tags, routes and the path fields at their defaults, so a test sets just what it is about.
peers::Peer peer(const char* key, const char* dns, const char* address) {
    peers::Peer p;
    p.public_key = key;
    p.host_name = "host";
    p.dns_name = dns;
    p.os = "linux";
    p.mesh_ips = {ip(address)};
    p.online = true;
    return p;
}

// Owns the data of one test. Tests change a field and then call input() again rather than keeping
// an earlier BuildInput.
struct Inputs {
    peers::Status status;
    std::vector<std::pair<SiteId, Network>> sites;
    std::vector<devices::Device> devices;
    std::set<DeviceId> has_ping;
    std::optional<broker::BrokerView> view;
    BrokerState state = BrokerState::NotSet;

    BuildInput input() const {
        return BuildInput{status, sites, devices, has_ping, view, kNow, state};
    }
};

// The emplace gives an empty peer map instead of none. Tests write through `*in.status.peers`,
// which needs the map to exist.
Inputs with_self() {
    Inputs in;
    in.status.self_node = peer("nodekey:hub", "hub.mesh.", "100.64.0.1");
    in.status.self_node.tags = {"tag:hub"};
    in.status.peers.emplace();
    return in;
}

TEST(Picture, RoleComesFromTagsByPriorityAndExactCase) {
    // The order of the tags does not decide: tag:agent comes first in two cases and still loses to
    // tag:hub and tag:router. No tags means Client, while a tag that matches no role, tag:Router
    // with its capital included, means Other.
    struct Case {
        std::vector<std::string> tags;
        Role role;
    } cases[] = {
        {{}, Role::Client},
        {{"tag:agent", "tag:hub"}, Role::Hub},
        {{"tag:agent", "tag:router"}, Role::Router},
        {{"tag:Router"}, Role::Other},
        {{"tag:agent"}, Role::Agent},
        {{"tag:x"}, Role::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(role_of(c.tags), c.role) << c.tags.size();
    }
}

TEST(Picture, KeyStateAtTheBoundaries) {
    // An expiry equal to now is already Expired, and one exactly kExpiringWithin ahead is still
    // Expiring; one second more makes it Valid. The tag is looked at before the date, so a tagged
    // key that ran out a day ago is TaggedWithExpiry and not Expired.
    struct Case {
        bool tagged;
        std::optional<Instant> expiry;
        KeyState state;
    } cases[] = {
        {false, std::nullopt, KeyState::Never},
        {true, std::nullopt, KeyState::Never},
        {true, kNow - 24h, KeyState::TaggedWithExpiry},
        {false, kNow, KeyState::Expired},
        {false, kNow + 1s, KeyState::Expiring},
        {false, kNow + kExpiringWithin, KeyState::Expiring},
        {false, kNow + kExpiringWithin + 1s, KeyState::Valid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_state_of(c.tagged, c.expiry, kNow), c.state);
    }
}

TEST(Picture, DeviceByTriesAddressThenFullNameThenLabel) {
    const std::vector<devices::Device> list{
        device("00000000-0000-0000-0000-000000000001", "by-label", "NAS"),
        device("00000000-0000-0000-0000-000000000002", "by-name", "nas.home.example."),
        device("00000000-0000-0000-0000-000000000003", "by-ip", "other", "100.64.0.5"),
    };
    struct Case {
        std::optional<IpAddr> address;
        const char* dns;
        std::optional<const char*> found;
    } cases[] = {
        {ip("100.64.0.5"), "nas.home.example.", "by-ip"},
        {ip("100.64.0.9"), "NAS.Home.Example.", "by-name"},
        {std::nullopt, "nas.other.example.", "by-label"},
        {std::nullopt, "Ünas.example.", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = device_by(c.address, c.dns, list);
        // Stops on a mismatch, so `*c.found` below is read only when a name is expected.
        ASSERT_EQ(d.has_value(), c.found.has_value()) << c.dns;
        if (d) {
            EXPECT_EQ(d->name, *c.found) << c.dns;
        }
    }
    // Full lower-casing, not only ASCII.
    const std::vector<devices::Device> unicode{
        device("00000000-0000-0000-0000-000000000004", "ü", "ÜBER")};
    EXPECT_TRUE(device_by(std::nullopt, "über.mesh.", unicode));
}

TEST(Picture, RouterSitesLeaveOutTheMeshAndTheHubsNetworks) {
    struct Case {
        const char* subnet;
        bool router_site;
    } cases[] = {
        {"100.64.10.0/24", false},           {"172.30.5.0/24", false}, {"172.0.0.0/8", false},
        {"fd7a:115c:a1e0:ab12::/64", false}, {"10.0.0.0/8", true},     {"2001:db8::/32", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_router_site(net(c.subnet)), c.router_site) << c.subnet;
    }
}

TEST(Picture, NodesAreSortedByNameThenAddressAndNeedAnIpv4Address) {
    // Sorting is by name first, so sam comes before both nodes called same. Those two are ordered
    // by address as a number: .9 comes before .10, where text order would swap them. Node d has
    // just an IPv6 address and is dropped, which leaves three of four.
    Inputs in = with_self();
    (*in.status.peers)["a"] = peer("nodekey:a", "same.mesh.", "100.64.0.10");
    (*in.status.peers)["b"] = peer("nodekey:b", "same.mesh.", "100.64.0.9");
    (*in.status.peers)["c"] = peer("nodekey:c", "sam.mesh.", "100.64.0.200");
    auto v6 = peer("nodekey:d", "aaa.mesh.", "fd7a:115c:a1e0::4");
    (*in.status.peers)["d"] = v6;
    auto pic = build(in.input());
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->nodes.size(), 3u);
    EXPECT_EQ(pic->nodes[0].name, "sam");
    EXPECT_EQ(scalars::print_ip(pic->nodes[1].address), "100.64.0.9");
    EXPECT_EQ(scalars::print_ip(pic->nodes[2].address), "100.64.0.10");
    EXPECT_EQ(pic->hub.role, Role::Hub);
    EXPECT_TRUE(pic->hub.in_pelko);

    // A peer without IPv4 is dropped alone, but the hub itself without IPv4 fails the whole build.
    in.status.self_node.mesh_ips = {ip("fd7a:115c:a1e0::1")};
    auto failed = build(in.input());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::Unreadable);
}

TEST(Picture, PathComesFromOnlineActiveAddressAndRelays) {
    // Offline gives Unknown whatever else is set. A current address counts as Direct only while
    // the peer is active, whereas a peer relay counts even when it is idle. An active peer with
    // neither is Relayed, with a region if `relay` names one. The region belongs to Relayed alone:
    // the Direct case has fra set and still reports none.
    struct Case {
        bool online, active;
        const char *cur, *relay, *peer_relay;
        VpnPath path;
        std::optional<std::string> region;
    } cases[] = {
        {false, true, "1.2.3.4:41641", "", "", VpnPath::Unknown, std::nullopt},
        {true, false, "1.2.3.4:41641", "fra", "", VpnPath::Unknown, std::nullopt},
        {true, true, "1.2.3.4:41641", "fra", "", VpnPath::Direct, std::nullopt},
        {true, false, "", "", "pr", VpnPath::PeerRelay, std::nullopt},
        {true, true, "", "fra", "", VpnPath::Relayed, "fra"},
        {true, true, "", "", "", VpnPath::Relayed, std::nullopt},
    };
    Inputs in = with_self();
    for (const auto& c : cases) {
        auto p = peer("nodekey:x", "x.mesh.", "100.64.0.2");
        p.online = c.online;
        p.active = c.active;
        p.cur_addr = c.cur;
        p.relay = c.relay;
        p.peer_relay = c.peer_relay;
        auto n = node(p, in.input());
        ASSERT_TRUE(n);
        EXPECT_EQ(n->path, c.path) << c.cur << c.relay << c.peer_relay;
        EXPECT_EQ(n->relay_region, c.region);
    }
}

TEST(Picture, NameIsTheFirstDnsLabelElseTheHostName) {
    Inputs in = with_self();
    // The first label of .mesh. is empty, so the host name is used, with its control character
    // removed. A name without a dot is its own first label.
    auto p = peer("nodekey:x", ".mesh.", "100.64.0.2");
    p.host_name = "fallback\x01";
    EXPECT_EQ(node(p, in.input())->name, "fallback");
    p.dns_name = "plain";
    EXPECT_EQ(node(p, in.input())->name, "plain");
    p.os = "";
    EXPECT_EQ(node(p, in.input())->os, "?");
}

TEST(Picture, SitePathsFindTheFirstRouterByNameAndRoutersBelong) {
    Inputs in = with_self();
    const SiteId office = *SiteId::parse("00000000-0000-0000-0000-00000000000a");
    const SiteId lonely = *SiteId::parse("00000000-0000-0000-0000-00000000000b");
    const SiteId mesh = *SiteId::parse("00000000-0000-0000-0000-00000000000c");
    in.sites = {
        {office, net("10.1.2.7/24")}, {lonely, net("10.9.0.0/16")}, {mesh, net("100.64.10.0/24")}};
    // The host r2 matches the first DNS label of router r2, so r2 has a device and a ping check
    // while r1 has neither.
    in.devices = {device("00000000-0000-0000-0000-000000000001", "r-dev", "r2")};
    in.has_ping = {in.devices[0].id};
    auto r1 = peer("nodekey:r1", "r1.mesh.", "100.64.0.3");
    r1.tags = {"tag:router"};
    r1.primary_routes = {net("10.1.2.0/24")};
    // r1 is offline but comes first by name. The site must show it as Offline rather than move on
    // to r2, which is online with the same route. The map keys run the other way, with r2 under
    // "1", so key order cannot give the expected answer by chance.
    r1.online = false;
    auto r2 = peer("nodekey:r2", "r2.mesh.", "100.64.0.4");
    r2.tags = {"tag:router"};
    r2.primary_routes = {net("10.1.2.0/24")};
    auto agent = peer("nodekey:ag", "a.mesh.", "100.64.0.5");
    agent.tags = {"tag:agent"};
    agent.primary_routes = {net("10.9.0.0/16")};
    (*in.status.peers)["1"] = r2;
    (*in.status.peers)["2"] = r1;
    (*in.status.peers)["3"] = agent;
    auto pic = build(in.input());
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->sites.size(), 2u);
    const SitePath& o = pic->sites[0];
    ASSERT_TRUE(o.router);
    EXPECT_EQ(pic->nodes[*o.router].name, "r1");
    EXPECT_EQ(o.state, RouteState::Offline);
    EXPECT_FALSE(o.has_ping_check);  // r1 has no device
    EXPECT_TRUE(pic->nodes[*o.router].in_pelko);
    // Sorted by name the nodes are a, r1 and r2, so index 2 is r2.
    EXPECT_FALSE(pic->nodes[2].in_pelko);                  // r2 serves no site
    EXPECT_EQ(pic->sites[1].state, RouteState::NoRouter);  // an agent does not serve
    // No broker view is set, so no router can be known to wait for approval.
    EXPECT_FALSE(pic->sites[1].waiting_router);
    // Only the device of the router that matches counts for the checks.
    EXPECT_EQ(router_devices(in.status, in.sites, in.devices),
              std::vector<DeviceId>{in.devices[0].id});
}

TEST(Picture, CarryKeepsAnIdlePathForThreeReadsThenUnknown) {
    Inputs in = with_self();
    auto p = peer("nodekey:x", "x.mesh.", "100.64.0.2");
    p.active = true;
    p.cur_addr = "1.2.3.4:1";
    (*in.status.peers)["x"] = p;
    auto first = build(in.input());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->nodes[0].path, VpnPath::Direct);
    (*in.status.peers)["x"].active = false;
    Picture previous = *first;
    std::vector<VpnPath> seen;
    for (int read = 0; read < 4; ++read) {
        auto next = carry(previous, *build(in.input()));
        seen.push_back(next.nodes[0].path);
        // The carried picture goes back in, not a fresh one. carry is given nothing but two
        // pictures, so the age of the path has to travel in them. Reads one to three keep Direct,
        // and the fourth gives it up.
        previous = next;
    }
    EXPECT_EQ(seen, (std::vector<VpnPath>{VpnPath::Direct, VpnPath::Direct, VpnPath::Direct,
                                          VpnPath::Unknown}));
    (*in.status.peers)["x"].active = true;
    // An active read replaces the carried Unknown and sets the age back to 0.
    auto again = carry(previous, *build(in.input()));
    EXPECT_EQ(again.nodes[0].path, VpnPath::Direct);
    EXPECT_EQ(again.nodes[0].path_age, 0);
}

// `approved` comes before `available`. Both have the same type, so swapping them would compile and
// turn waiting routes into approved ones.
broker::BrokerNode broker_node(const char* name, std::vector<std::string> tags,
                               std::vector<IpAddr> ips, std::vector<Network> approved,
                               std::vector<Network> available) {
    broker::BrokerNode n;
    n.name = name;
    n.tags = std::move(tags);
    n.ips = std::move(ips);
    n.approved = std::move(approved);
    n.available = std::move(available);
    return n;
}

TEST(Waiting, PolicySiteNeedsAnEqualSubnetAndAPlainName) {
    broker::BrokerView view;
    view.sites = {{"Office_1", net("10.1.2.0/24")},
                  {"office", net("10.1.2.0/24")},
                  {std::string(33, 'a'), net("10.3.0.0/16")},
                  {"home", net("10.4.0.5/24")}};
    EXPECT_FALSE(waiting::policy_site(view, net("10.1.2.0/24")));  // the first match decides
    EXPECT_FALSE(waiting::policy_site(view, net("10.3.0.0/16")));
    EXPECT_EQ(waiting::policy_site(view, net("10.4.0.0/24")), "home");
    EXPECT_FALSE(waiting::policy_site(view, net("10.4.0.0/23")));
}

TEST(Waiting, TheWaitingRouterIsTheTaggedNodeWithTheUnapprovedRoute) {
    Inputs in = with_self();
    broker::BrokerView view;
    view.sites = {{"office", net("10.1.2.0/24")}};
    // The site tag ends in the policy name that view.sites gives for the subnet.
    const auto tags = std::vector<std::string>{"tag:router", "tag:site-office"};
    // Most nodes here miss one condition: the first has its route approved already, big-r has the
    // tag in the wrong case, and only-v6 has no IPv4 address. site-b and site-a are both waiting,
    // and site-a is chosen although it stands last, so list order does not decide.
    view.nodes = {
        broker_node("approved", tags, {ip("100.64.0.8")}, {net("10.1.2.0/24")},
                    {net("10.1.2.0/24")}),
        broker_node("site-b", tags, {ip("100.64.0.9")}, {}, {net("10.1.2.9/24")}),
        broker_node("big-r", {"tag:Router", "tag:site-office"}, {ip("100.64.0.7")}, {},
                    {net("10.1.2.0/24")}),
        broker_node("only-v6", tags, {ip("fd7a:115c:a1e0::9")}, {}, {net("10.1.2.0/24")}),
        broker_node("site-a", tags, {ip("fd7a:115c:a1e0::8"), ip("100.64.0.10")},
                    {net("192.168.0.0/24")}, {net("10.1.2.0/24"), net("10.1.2.0/24")}),
    };
    auto w = waiting::router(view, net("10.1.2.0/24"), in.input());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name, "site-a");
    // `routes` holds what is approved, even for another subnet. `waiting_routes` holds what is
    // offered but not approved, and a route offered twice stays in twice.
    EXPECT_EQ(w->routes, std::vector<Network>{net("192.168.0.0/24")});
    EXPECT_EQ(w->waiting_routes, (std::vector<Network>{net("10.1.2.0/24"), net("10.1.2.0/24")}));
    EXPECT_EQ(w->key_state, KeyState::Never);
    EXPECT_FALSE(w->in_pelko);
    EXPECT_EQ(scalars::print_ip(w->address), "100.64.0.10");
    // Keeps the first three nodes and then removes site-b, which leaves the approved node and
    // big-r.
    view.nodes.resize(3);
    view.nodes.erase(view.nodes.begin() + 1);  // without the waiting ones
    EXPECT_FALSE(waiting::router(view, net("10.1.2.0/24"), in.input()));
}

TEST(Waiting, NodesGetTheirWaitingRoutesFromTheFirstBrokerNodeOfTheirAddress) {
    Inputs in = with_self();
    broker::BrokerView view;
    view.nodes = {
        broker_node("n1", {}, {ip("100.64.0.99"), ip("100.64.0.2")}, {}, {net("10.5.0.0/16")}),
        broker_node("n2", {}, {ip("100.64.0.2")}, {net("10.6.0.0/16")},
                    {net("10.6.0.1/16"), net("10.7.0.0/16")}),
    };
    in.view = view;
    auto n = node(peer("nodekey:x", "x.", "100.64.0.2"), in.input());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->waiting_routes, std::vector<Network>{net("10.7.0.0/16")});
    in.view.reset();
    EXPECT_TRUE(node(peer("nodekey:x", "x.", "100.64.0.2"), in.input())->waiting_routes.empty());
}

}  // namespace
}  // namespace hub::fleet::vpn::picture
