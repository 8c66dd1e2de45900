/*
 * Serves the VPN picture to GraphQL as a query and as a subscription, next to the address of the
 * login server. An answer is a tree of small views, each holding a shared pointer to one picture
 * and, where needed, an index into it, so nested fields read the same snapshot even after the feed
 * has moved on. Site rows and devices are not in the picture; they come through loaders while the
 * answer is built, and a row that is gone by then is left out or null. Access is checked at the
 * root fields and when a subscription opens, before any view is made.
 */
#include "fleet/vpn/graphql/picture.hpp"

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <set>
#include <typeindex>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "api_subscriptions.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/graphql/site.hpp"
#include "fleet/devices/loaders.hpp"
#include "fleet/vpn/feed.hpp"
#include "fleet/vpn/steps.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::vpn::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;
using model::Picture;
using model::SitePath;
using model::VpnNode;

// Used both to name the field and to recognise it in create_field_stream, which must agree.
constexpr std::string_view kVpnChanged = "vpnChanged";

// The pointer must not be null, as the resolvers dereference it directly; vpn_field and step test
// it before they make a view.
struct PictureView {
    feed::Shared picture;
};

// One view type for nodes kept in three places. `kind` says how to read `index`: ignored for Hub,
// a position in `nodes` for Listed, and a position in `sites` for Waiting. A wrong pairing would
// show another node or read past the end.
struct NodeView {
    enum class Kind { Hub, Listed, Waiting };
    feed::Shared picture;
    Kind kind = Kind::Hub;
    std::size_t index = 0;

    // Gives a reference into the shared picture, valid while something holds that picture. The
    // index is not checked here; whoever makes the view must pass one that fits.
    const VpnNode& node() const {
        switch (kind) {
            case Kind::Hub:
                return picture->hub;
            case Kind::Listed:
                return picture->nodes[index];
            case Kind::Waiting:
                // A waiting router is kept inside its site's entry and not looked up in `nodes`.
                // The optional must be set, which register_site_path tests before it makes a
                // Waiting view.
                return *picture->sites[index].waiting_router;
        }
        // Reached only by a value outside the enumerators; it gives the function a result on that
        // path as well.
        return picture->hub;
    }
};

// Joins a site row loaded for this answer with its entry in the picture. `index` counts in
// picture->sites, not in the list of sites that is returned.
struct SitePathView {
    devices::Site site;
    feed::Shared picture;
    std::size_t index = 0;

    const SitePath& path() const { return picture->sites[index]; }
};

gql::Output picture_output(feed::Shared picture) {
    return gql::Output::object(PictureView{std::move(picture)}, "VpnPicture");
}

gql::Output node_output(feed::Shared picture, NodeView::Kind kind, std::size_t index) {
    return gql::Output::object(NodeView{std::move(picture), kind, index}, "VpnNode");
}

// Ties a schema type to the C++ type behind it. For an object, T must be the view type its output
// holds, such as NodeView for VpnNode; for an enum it is the model's enum.
template <class T>
gql::Type with_origin(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

// Makes a field that is answered at once from its parent view. `pick` may return a plain Output
// or, like cidrs, a Resolved that can carry an error, since both convert to the resolver's result.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, std::string description, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

gql::Output optional_time(const std::optional<model::Instant>& t) {
    if (!t) {
        return gql::Output(nullptr);
    }
    return gql::Output(scalars::date_time_text(*t));
}

gql::Output optional_text(const std::optional<std::string>& t) {
    if (!t) {
        return gql::Output(nullptr);
    }
    return gql::Output(*t);
}

// One network that does not make a valid Cidr fails the whole field as INTERNAL; no shortened list
// is returned. An empty input gives an empty list, not null.
Resolved cidrs(const std::vector<Network>& networks) {
    std::vector<gql::Output> items;
    items.reserve(networks.size());
    for (const Network& n : networks) {
        auto cidr = scalars::Cidr::make(n.address, n.prefix);
        if (!cidr) {
            return std::unexpected(api_errors::internal(scalars::display(cidr.error())));
        }
        items.emplace_back(cidr->to_string());
    }
    return gql::Output::list(std::move(items));
}

// Loads the full device for a node, as the picture holds no more than a reference with its id.
// Null has two causes: the node has no device, or the device was not found when it was loaded.
asio::awaitable<Resolved> node_device(const gql::ResolveContext& ctx) {
    const auto& device = ctx.parent_as<NodeView>()->node().device;
    if (!device) {
        co_return gql::Output(nullptr);
    }
    auto loader = api_errors::schema_dependency<devices::loaders::DevicesById>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(device->id);
    // A failed load is an error, unlike a load that worked and found nothing, which is tested
    // next.
    if (!answer) {
        co_return std::unexpected(api_errors::internal(answer.error()));
    }
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return devices::graphql::device_output(std::move(**answer));
}

using SiteLoad = devices::loaders::SitesById::Result;

// Every id's load started at once, so that the loader answers them in one
// batch.
asio::awaitable<
    std::expected<std::map<model::SiteId, devices::Site>, std::shared_ptr<const devices::Error>>>
load_sites(devices::loaders::SitesById loader, std::vector<model::SiteId> ids) {
    // Holds the sites that were found. An id without a row is simply absent, which is how
    // picture_sites notices a deleted site.
    std::map<model::SiteId, devices::Site> out;
    // Without ids there is nothing to wait for, so no group is built over an empty list.
    if (ids.empty()) {
        co_return out;
    }
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, loader.load(ids.front()), asio::deferred));
    // With asio::deferred, co_spawn gives an operation that has not started; the coroutines are
    // launched together when the group is waited on. The load inside decltype is never evaluated
    // and serves only to name the type.
    std::vector<Op> ops;
    ops.reserve(ids.size());
    for (const model::SiteId& id : ids) {
        ops.push_back(asio::co_spawn(ex, loader.load(id), asio::deferred));
    }
    // wait_for_all lets each load finish, even after another has failed. `order` tells which
    // finished first, but `failures` and `results` stay in the order of `ops`, so position i
    // belongs to ids[i].
    auto [order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // An exception thrown inside a load is passed on as an exception; an error the loader
        // returned as a value is handled below. With several failures the first in id order is
        // reported, not the first in time.
        if (failures[i]) {
            std::rethrow_exception(failures[i]);
        }
        SiteLoad& got = results[i];
        if (!got) {
            co_return std::unexpected(std::move(got.error()));
        }
        // No row for this id: it is left out of the map and is not an error.
        if (*got) {
            out.emplace(ids[i], std::move(**got));
        }
    }
    co_return out;
}

// Builds the `sites` list in the picture's order. The sorted set and the map only serve the
// loading and do not affect that order.
asio::awaitable<Resolved> picture_sites(const gql::ResolveContext& ctx) {
    // A copy of the shared pointer, which keeps the picture alive across the await and is then
    // handed to each view.
    const feed::Shared picture = ctx.parent_as<PictureView>()->picture;
    // A set, so an id that occurs in more than one entry is loaded once.
    std::set<model::SiteId> distinct;
    for (const SitePath& s : picture->sites) {
        distinct.insert(s.site);
    }
    auto loader = api_errors::schema_dependency<devices::loaders::SitesById>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto loading =
        load_sites(loader->get(), std::vector<model::SiteId>(distinct.begin(), distinct.end()));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return std::unexpected(api_errors::internal(loaded.error()));
    }
    std::vector<gql::Output> views;
    // The index stays the one in the picture even when an entry is skipped. With sites A, B and C
    // where B is gone, the two views carry 0 and 2, so C still shows its own path.
    for (std::size_t i = 0; i < picture->sites.size(); ++i) {
        auto found = loaded->find(picture->sites[i].site);
        if (found == loaded->end()) {
            continue;  // deleted since the read
        }
        views.push_back(
            gql::Output::object(SitePathView{std::move(found->second), picture, i}, "SitePath"));
        // The row was moved out just above, so its entry must go. A later entry with the same id
        // then finds nothing and is skipped instead of showing an emptied site.
        loaded->erase(found);
    }
    co_return gql::Output::list(std::move(views));
}

std::vector<gql::EnumValue> values(std::initializer_list<std::pair<const char*, const char*>> v) {
    std::vector<gql::EnumValue> out;
    for (const auto& [name, description] : v) {
        out.push_back(gql::EnumValue{name, description, std::nullopt});
    }
    return out;
}

// Fields answer these enums with the text from model::graphql_name, so the names here must be
// spelled as that function gives them, and a new enumerator in the model needs its value here too.
void register_enums(gql::SchemaBuilder& builder) {
    builder.add(with_origin<model::Role>(gql::enum_type(
        "VpnRole", "What a VPN node is for, from its tags.",
        values({{"HUB", ""}, {"ROUTER", ""}, {"AGENT", ""}, {"CLIENT", ""}, {"OTHER", ""}}))));
    builder.add(with_origin<model::KeyState>(
        gql::enum_type("KeyState", "Where a VPN node's key is in its life.",
                       values({{"NEVER", ""},
                               {"VALID", ""},
                               {"EXPIRING", ""},
                               {"EXPIRED", ""},
                               {"TAGGED_WITH_EXPIRY", ""}}))));
    builder.add(with_origin<model::VpnPath>(gql::enum_type(
        "VpnPath", "How the hub's traffic reaches a VPN node.",
        values({{"DIRECT", ""}, {"PEER_RELAY", ""}, {"RELAYED", ""}, {"UNKNOWN", ""}}))));
    builder.add(with_origin<model::RouteState>(
        gql::enum_type("SiteRouteState", "Whether a site has a router that serves its subnet.",
                       values({{"SERVING", ""}, {"OFFLINE", ""}, {"NO_ROUTER", ""}}))));
    builder.add(with_origin<model::BrokerState>(gql::enum_type(
        "BrokerState", "Whether the hub can reach the broker that makes keys and approves routes.",
        values({{"NOT_SET", "`PELKO_VPN_BROKER` is not set."},
                {"NOT_INSTALLED",
                 "The socket is not there: the broker unit is not installed on the VPS."},
                {"READY", ""},
                {"FAILED", "The last call failed or its reply was unreadable."}}))));
}

// Registers VpnNode, the one type behind the hub, listed peers and waiting routers alike. Its
// fields go through NodeView::node and so need not know which of the three they show.
void register_node(gql::SchemaBuilder& builder) {
    using N = NodeView;
    // The explicit return type matters: without it the lambda would return by value and copy a
    // whole node for each field read.
    auto node = [](const N& v) -> const VpnNode& { return v.node(); };
    gql::Field device = gql::field("device", "Device", "The Pelko device on this node, or null.");
    // The one field here that has to wait, because the device comes from a loader and not from the
    // picture.
    device.resolve_async = node_device;
    builder.add(with_origin<NodeView>(gql::object_type(
        "VpnNode",
        "One node of the VPN as the hub last read it; its name and OS come from the node and are "
        "cleaned.",
        {member<N>("name", "String!", "", [=](const N& v) { return gql::Output(node(v).name); }),
         member<N>("address", "IpAddr!", "",
                   [=](const N& v) { return gql::Output(scalars::print_ip(node(v).address)); }),
         member<N>("os", "String!", "", [=](const N& v) { return gql::Output(node(v).os); }),
         member<N>("role", "VpnRole!", "",
                   [=](const N& v) { return gql::Output(model::graphql_name(node(v).role)); }),
         member<N>("tags", "[String!]!", "",
                   [=](const N& v) {
                       std::vector<gql::Output> items;
                       for (const std::string& t : node(v).tags) {
                           items.emplace_back(t);
                       }
                       return gql::Output::list(std::move(items));
                   }),
         member<N>("routes", "[Cidr!]!", "The subnet routes Headscale lets this node serve.",
                   [=](const N& v) { return cidrs(node(v).routes); }),
         member<N>("waitingRoutes", "[Cidr!]!",
                   "The routes this node offers that wait for approval, as the broker reports "
                   "them.",
                   [=](const N& v) { return cidrs(node(v).waiting_routes); }),
         member<N>("online", "Boolean!", "",
                   [=](const N& v) { return gql::Output(node(v).online); }),
         member<N>("lastSeen", "DateTime", "",
                   [=](const N& v) { return optional_time(node(v).last_seen); }),
         member<N>("keyExpiry", "DateTime", "",
                   [=](const N& v) { return optional_time(node(v).key_expiry); }),
         member<N>("keyState", "KeyState!", "",
                   [=](const N& v) { return gql::Output(model::graphql_name(node(v).key_state)); }),
         member<N>("path", "VpnPath!", "",
                   [=](const N& v) { return gql::Output(model::graphql_name(node(v).path)); }),
         member<N>("relayRegion", "String", "",
                   [=](const N& v) { return optional_text(node(v).relay_region); }),
         std::move(device), member<N>("inPelko", "Boolean!", "", [=](const N& v) {
             return gql::Output(node(v).in_pelko);
         })})));
}

// Registers SitePath. A serving router is an index into the picture's nodes, while a waiting
// router is stored in the site entry itself, so the two are wrapped differently below.
void register_site_path(gql::SchemaBuilder& builder) {
    using S = SitePathView;
    // Gives the serving router, or a null pointer when the site has none; `path` and `relayRegion`
    // share it. The pointer leads into the picture and is good while the view holds it.
    auto router = [](const S& v) -> const VpnNode* {
        const auto& r = v.path().router;
        return r ? &v.picture->nodes[*r] : nullptr;
    };
    builder.add(with_origin<SitePathView>(gql::object_type(
        "SitePath", "",
        {member<S>("site", "Site!", "",
                   [](const S& v) { return devices::graphql::site_output(v.site); }),
         member<S>("router", "VpnNode", "The subnet router that serves the site subnet, or null.",
                   [](const S& v) {
                       const auto& r = v.path().router;
                       // Passes the router's position in `nodes`, not v.index, which is the
                       // position of the site.
                       return r ? node_output(v.picture, NodeView::Kind::Listed, *r)
                                : gql::Output(nullptr);
                   }),
         member<S>("waitingRouter", "VpnNode",
                   "A router of the site that offers the site's subnet and waits for its "
                   "approval, as the broker reports it; null when none waits or the broker is "
                   "not READY.",
                   [](const S& v) {
                       // Passes the site's own index, since a Waiting view finds its node through
                       // sites[index]. The test before it keeps NodeView::node from opening an
                       // empty optional.
                       return v.path().waiting_router
                                  ? node_output(v.picture, NodeView::Kind::Waiting, v.index)
                                  : gql::Output(nullptr);
                   }),
         member<S>("state", "SiteRouteState!", "",
                   [](const S& v) { return gql::Output(model::graphql_name(v.path().state)); }),
         member<S>("path", "VpnPath!", "",
                   [=](const S& v) {
                       // `path` may not be null in the schema, so a site without a router answers
                       // UNKNOWN.
                       const VpnNode* r = router(v);
                       return gql::Output(
                           model::graphql_name(r ? r->path : model::VpnPath::Unknown));
                   }),
         member<S>("relayRegion", "String", "The DERP region, when the path is RELAYED.",
                   [=](const S& v) {
                       // Null both when the site has no router and when its router has no relay
                       // region.
                       const VpnNode* r = router(v);
                       return r ? optional_text(r->relay_region) : gql::Output(nullptr);
                   }),
         member<S>("hasPingCheck", "Boolean!",
                   "True when the router's device has a Tailscale ping check, which keeps the "
                   "path known.",
                   [](const S& v) { return gql::Output(v.path().has_ping_check); })})));
}

// Registers VpnPicture. Most fields read the snapshot directly; `sites` alone loads rows, and does
// so when a query selects it.
void register_picture(gql::SchemaBuilder& builder) {
    using P = PictureView;
    gql::Field sites = gql::field(
        "sites", "[SitePath!]!",
        "One entry for each site, in site name order; a site deleted since the read is left out.");
    sites.resolve_async = picture_sites;
    builder.add(with_origin<PictureView>(gql::object_type(
        "VpnPicture", "",
        {member<P>(
             "readAt", "DateTime!", "When the hub last read its VPN status.",
             [](const P& v) { return gql::Output(scalars::date_time_text(v.picture->read_at)); }),
         member<P>("fresh", "Boolean!",
                   "False when the last read failed; the picture is then from readAt.",
                   [](const P& v) { return gql::Output(v.picture->fresh); }),
         member<P>("hub", "VpnNode!", "",
                   [](const P& v) { return node_output(v.picture, NodeView::Kind::Hub, 0); }),
         member<P>("broker", "BrokerState!",
                   "Whether the hub can reach the broker that makes keys and approves routes.",
                   [](const P& v) { return gql::Output(model::graphql_name(v.picture->broker)); }),
         std::move(sites),
         member<P>("nodes", "[VpnNode!]!",
                   "Every peer of the hub, in name order; a node that is not a peer of the hub "
                   "is not in it.",
                   [](const P& v) {
                       std::vector<gql::Output> items;
                       items.reserve(v.picture->nodes.size());
                       for (std::size_t i = 0; i < v.picture->nodes.size(); ++i) {
                           // Each view copies the shared pointer and an index, not the node, so a
                           // long list stays cheap.
                           items.push_back(node_output(v.picture, NodeView::Kind::Listed, i));
                       }
                       return gql::Output::list(std::move(items));
                   })})));
}

// One subscription's state, owned by its stream.
struct Follow {
    // Set when the subscription was refused at opening. open_follow fills either this or
    // `watcher`, and step relies on one of them being there.
    std::optional<gql::Error> refusal;
    std::optional<feed::Watcher> watcher;
    // Once true it stays true, and each later step reports the end of the stream.
    bool ended = false;
};

// Gives the next event: a picture, an error, or nullopt for the end. `follow` is taken by value so
// that the coroutine's frame keeps the state alive while it waits.
asio::awaitable<gql::SubscriptionStream::Event> step(std::shared_ptr<Follow> follow) {
    if (follow->ended) {
        co_return std::nullopt;
    }
    // A refusal is sent as one event: the first step gives the error and the second gives the end.
    // The watcher is empty in this case, so this test must stay ahead of the loop.
    if (follow->refusal) {
        follow->ended = true;
        co_return std::expected<gql::Output, gql::Error>(
            std::unexpected(std::move(*follow->refusal)));
    }
    for (;;) {
        auto changed = co_await follow->watcher->changed();
        // The feed has no more changes to give. The watcher is dropped and the stream ends without
        // an error.
        if (!changed) {
            follow->ended = true;
            follow->watcher.reset();
            co_return std::nullopt;
        }
        feed::Shared latest = follow->watcher->borrow_and_update();
        // The field is declared as VpnPicture!, so a missing picture cannot be sent; the loop
        // waits for the next change instead.
        if (latest) {
            co_return std::expected<gql::Output, gql::Error>(picture_output(std::move(latest)));
        }
    }
}

// Wraps the state in a function that starts one step per call. The step gets a shared pointer of
// its own, so a step still waiting does not depend on the lambda that started it.
gql::SubscriptionStream stream_of(std::shared_ptr<Follow> follow) {
    return gql::SubscriptionStream([follow = std::move(follow)]() {
        std::shared_ptr<Follow> held = follow;
        return step(held);
    });
}

// Returns a stream in any case, as its result has no place for an error. A refused caller or a
// missing feed is stored in the state, and step delivers it as the first event.
gql::SubscriptionStream open_follow(const gql::ResolveContext& ctx) {
    auto follow = std::make_shared<Follow>();
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        follow->refusal = std::move(allowed.error());
        return stream_of(std::move(follow));
    }
    auto shared = api_errors::schema_dependency<feed::Feed>(ctx);
    if (!shared) {
        follow->refusal = std::move(shared.error());
        return stream_of(std::move(follow));
    }
    // Taken after both checks, so a refused subscription holds no watcher.
    follow->watcher.emplace(shared->get().watch());
    return stream_of(std::move(follow));
}

// Answers from the feed's latest picture and does not start a read. It asks for holder_verdict
// alone, without the operator_only check that the mutations add in rights.
Resolved vpn_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto shared = api_errors::schema_dependency<feed::Feed>(ctx);
    if (!shared) {
        return std::unexpected(std::move(shared.error()));
    }
    feed::Shared latest = shared->get().latest();
    // No picture yet is a normal state and answers null, which the field's nullable type allows.
    if (!latest) {
        return gql::Output(nullptr);
    }
    return picture_output(std::move(latest));
}

// A constant, so it needs no feed and answers even before the first read; the access check is the
// same as for `vpn`.
Resolved login_server_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    return gql::Output(steps::kLoginServer);
}

}  // namespace

// Called by both the query and the subscription component, since each has fields that return
// VpnPicture and need the types beneath it.
void register_types(gql::SchemaBuilder& builder) {
    builder.add(scalars::ip_addr_type());
    builder.add(scalars::cidr_type());
    devices::graphql::register_device(builder);
    register_enums(builder);
    register_node(builder);
    register_site_path(builder);
    register_picture(builder);
}

// `vpn` may be null, while `vpnLoginServer` may not, as its value does not depend on a picture.
void VpnQuery::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field vpn = gql::field(
        "vpn", "VpnPicture",
        "The VPN picture; null when the hub has no LocalAPI proxy or has not read it yet.");
    vpn.resolve = vpn_field;
    gql::Field login = gql::field(
        "vpnLoginServer", "String!",
        "The coordination server that every pelko node logs in to; answered with or without a "
        "picture.");
    login.resolve = login_server_field;
    fields.push_back(std::move(vpn));
    fields.push_back(std::move(login));
}

void VpnSubscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field changed = gql::field(std::string(kVpnChanged), "VpnPicture!",
                                    "Each new VPN picture, about once a minute.");
    // The subscribe helper is instantiated with this class, whose create_field_stream opens the
    // stream for the field.
    changed.subscribe = api_subscriptions::subscribe<VpnSubscription>;
    fields.push_back(std::move(changed));
}

// Nullopt means that the field is not one of this class. A refused subscription is different: it
// still gets a stream, which carries the error.
std::optional<gql::SubscriptionStream> VpnSubscription::create_field_stream(
    const gql::ResolveContext& context) {
    if (context.definition().name == kVpnChanged) {
        return open_follow(context);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::vpn::graphql
