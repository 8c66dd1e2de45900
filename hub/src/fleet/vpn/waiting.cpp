/*
 * Finds routes that broker nodes offer but nobody has approved, and the router node that waits to
 * serve a given site. router turns the subnet into the policy's site name, looks for nodes tagged
 * for that site, and keeps those for which unapproved lists the subnet.
 */
#include "fleet/vpn/waiting.hpp"

#include <algorithm>

namespace hub::fleet::vpn::waiting {

namespace {

constexpr std::size_t kNameLimit = 63;
constexpr std::size_t kPolicyNameLimit = 32;

// Accepts 1 to 32 characters of a-z, 0-9 and hyphen, because the name becomes part of a tag.
bool policy_name(std::string_view name) {
    if (name.empty() || name.size() > kPolicyNameLimit) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool has_tag(const broker::BrokerNode& n, std::string_view tag) {
    return std::find(n.tags.begin(), n.tags.end(), tag) != n.tags.end();
}

}  // namespace

// The result points into view and is valid only as long as view is. The first entry with the
// subnet decides: if its name breaks the rule, the answer is none and later entries are not tried.
std::optional<std::string_view> policy_site(const broker::BrokerView& view, const Network& subnet) {
    for (const auto& [name, network] : view.sites) {
        if (network.same_as(subnet)) {
            if (!policy_name(name)) {
                return std::nullopt;
            }
            return std::string_view(name);
        }
    }
    return std::nullopt;
}

std::vector<Network> unapproved(const broker::BrokerNode& node) {
    std::vector<Network> out;
    for (const Network& offered : node.available) {
        const Network route = offered.truncated();
        const bool approved = std::any_of(node.approved.begin(), node.approved.end(),
                                          [&](const Network& a) { return a.truncated() == route; });
        if (!approved) {
            out.push_back(route);
        }
    }
    return out;
}

std::optional<model::VpnNode> router(const broker::BrokerView& view, const Network& subnet,
                                     const picture::BuildInput& input) {
    auto site = policy_site(view, subnet);
    if (!site) {
        return std::nullopt;
    }
    const std::string site_tag = "tag:site-" + std::string(*site);
    const Network wanted = subnet.truncated();
    std::optional<model::VpnNode> best;
    for (const broker::BrokerNode& b : view.nodes) {
        if (!has_tag(b, "tag:router") || !has_tag(b, site_tag)) {
            continue;
        }
        // The node must still be waiting for this very subnet; one whose route is approved is
        // passed over, even if other routes of it wait.
        const auto waiting = unapproved(b);
        if (std::find(waiting.begin(), waiting.end(), wanted) == waiting.end()) {
            continue;
        }
        auto v4 =
            std::find_if(b.ips.begin(), b.ips.end(), [](const IpAddr& a) { return a.is_v4(); });
        if (v4 == b.ips.end()) {
            continue;
        }
        model::VpnNode n;
        n.name = peers::shown(b.name, kNameLimit);
        for (const std::string& t : b.tags) {
            n.tags.push_back(peers::shown(t, kNameLimit));
        }
        for (const Network& r : b.approved) {
            n.routes.push_back(r.truncated());
        }
        // Holds all the node's waiting routes, not just the wanted one.
        n.waiting_routes = waiting;
        n.device = picture::device_by(*v4, b.name, input.devices);
        n.address = *v4;
        n.key_expiry = b.expiry;
        n.online = b.online;
        n.in_pelko = false;
        n.path = model::VpnPath::Unknown;
        n.role = picture::role_of(b.tags);
        n.key_state = picture::key_state_of(!b.tags.empty(), b.expiry, input.now);
        // With several candidates the smallest shown name wins, and on equal names the earlier
        // node stays.
        if (!best || n.name < best->name) {
            best = std::move(n);
        }
    }
    return best;
}

}  // namespace hub::fleet::vpn::waiting
