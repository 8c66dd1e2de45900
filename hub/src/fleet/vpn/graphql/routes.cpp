/*
 * Adds the `approveSiteRoute` mutation and resolves it. The resolver checks the caller's rights,
 * takes the broker, loads the site, finds its waiting router in the latest picture and only then
 * asks the broker to approve the route. The first step that fails ends the call with its own
 * error, so nothing reaches the broker until all the earlier steps have passed.
 */
#include "fleet/vpn/graphql/routes.hpp"

#include <algorithm>

#include "fleet/vpn/feed.hpp"
#include "fleet/vpn/graphql/change.hpp"
#include "fleet/vpn/graphql/mutations.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::vpn::graphql {

namespace {

namespace gql = ::graphql;
namespace bj = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;
using api_errors::ErrorCode;

// What the approval needs of the picture, copied out of it.
struct Waiting {
    model::VpnNode node;
    std::uint64_t broker_node = 0;
    std::string policy_site;
};

// Joins two halves of one picture: the site's path gives the waiting router, the broker's view
// gives the id the broker knows that node by.
api_errors::Result<Waiting> waiting_router(const gql::ResolveContext& ctx,
                                           const devices::Site& site) {
    auto shared = api_errors::schema_dependency<feed::Feed>(ctx);
    if (!shared) {
        return std::unexpected(std::move(shared.error()));
    }
    // Null until a first read is in. The site path and the broker view below both come from this
    // one picture, so they can't stem from different reads.
    const feed::Shared picture = shared->get().latest();
    if (!picture) {
        return std::unexpected(api_errors::coded(
            "The hub has not read the VPN yet. Try again in a minute.", ErrorCode::Unavailable));
    }
    const auto none = [] {
        return std::unexpected(api_errors::invalid({api_errors::FieldError::make(
            "siteId", "No router of this site waits for approval.")}));
    };
    auto path = std::find_if(picture->sites.begin(), picture->sites.end(),
                             [&](const model::SitePath& p) { return p.site == site.id; });
    // A site the picture lacks, a site with no waiting router and a picture without a broker view
    // all get the same answer.
    if (path == picture->sites.end() || !path->waiting_router || !picture->broker_view) {
        return none();
    }
    const model::VpnNode& router = *path->waiting_router;
    std::optional<std::uint64_t> id;
    // The picture's node carries no broker id, so the two are matched by address: the first IPv4
    // address of a broker node against the router's. A broker node with IPv6 addresses only can't
    // match.
    for (const broker::BrokerNode& n : picture->broker_view->nodes) {
        auto v4 =
            std::find_if(n.ips.begin(), n.ips.end(), [](const IpAddr& a) { return a.is_v4(); });
        if (v4 != n.ips.end() && *v4 == router.address) {
            id = n.id;
            break;
        }
    }
    if (!id) {
        return none();
    }
    auto name = policy_site(*picture->broker_view, site);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    // Copied by value because `router` refers into the picture, which this function holds only
    // until it returns.
    return Waiting{router, *id, std::move(*name)};
}

asio::awaitable<Resolved> approve_site_route(const gql::ResolveContext& ctx) {
    std::string site_id;
    // A missing or non-string argument leaves the id empty and goes on to the site lookup.
    if (const bj::value* v = ctx.arg("siteId"); v != nullptr && v->is_string()) {
        site_id = std::string(v->get_string());
    }
    // Comes before the broker and the site are looked at, so a caller without the right gets this
    // error whatever the id.
    if (auto allowed = rights(ctx, "approveSiteRoute"); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto broker = change::broker_of(ctx);
    if (!broker) {
        co_return std::unexpected(std::move(broker.error()));
    }
    auto finding = router_site_of(ctx, std::move(site_id));
    auto site = co_await std::move(finding);
    if (!site) {
        co_return std::unexpected(std::move(site.error()));
    }
    auto waiting = waiting_router(ctx, *site);
    if (!waiting) {
        co_return std::unexpected(std::move(waiting.error()));
    }
    broker::Request request{"approve-route", {}};
    request.members.insert("node", json::Value(waiting->broker_node));
    request.members.insert("site", json::Value(waiting->policy_site));
    const Network route{site->subnet.address, site->subnet.prefix};
    // Captures copies, as the maker is handed on to the broker change. It ignores the broker's
    // answer and builds the entry from what was read before the request.
    change::EntryMaker<broker::Approved> make = [name = site->name, route,
                                                 w = *waiting](const broker::Approved&) {
        return change::route_approved(name, route, w.node, w.broker_node);
    };
    auto changing = change::broker_change<broker::Approved>(
        ctx, std::move(*broker), std::move(request), std::string("siteId"), std::move(make));
    auto changed = co_await std::move(changing);
    if (!changed) {
        co_return std::unexpected(std::move(changed.error()));
    }
    // The field gives true or an error, never false.
    co_return gql::Output(true);
}

}  // namespace

void VpnRouteMutation::component(gql::SchemaBuilder&, std::vector<gql::Field>& fields) {
    gql::Field approve =
        gql::field("approveSiteRoute", "Boolean!",
                   "Approves the waiting route of the site's router. Login or browser token only.");
    approve.args = {{"siteId", "ID!", std::nullopt, {}}};
    approve.resolve_async = approve_site_route;
    fields.push_back(std::move(approve));
}

}  // namespace hub::fleet::vpn::graphql
