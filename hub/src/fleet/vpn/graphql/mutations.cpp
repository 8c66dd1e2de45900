/*
 * Answers the operator's VPN mutations and registers the two object types they return. Each
 * resolver takes the same path: check the caller's rights, take a broker client, validate or look
 * up its argument, then hand change::broker_change a request and a function that makes the audit
 * entry. A refusal on the way therefore comes before the broker is called and before an entry is
 * written. What the broker confirmed is wrapped as a VpnKey or a VpnRegistration. The lookups at
 * the end stand outside the unnamed namespace because the header shares them.
 */
#include "fleet/vpn/graphql/mutations.hpp"

#include <boost/json/string.hpp>
#include <memory>
#include <typeindex>

#include "fleet/access/guard.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/devices/loaders.hpp"
#include "fleet/vpn/graphql/change.hpp"
#include "fleet/vpn/picture.hpp"
#include "fleet/vpn/steps.hpp"
#include "fleet/vpn/waiting.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::vpn::graphql {

namespace {

namespace gql = ::graphql;
namespace bj = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;
using api_errors::ErrorCode;
using api_errors::FieldError;

constexpr std::string_view kAuthPrefix = "hskey-authreq-";
// The 14 characters of the prefix and the 24 that follow it: 14 + 24 = 38.
constexpr std::size_t kAuthLength = 38;
constexpr std::size_t kNameLimit = 63;

const Network kMeshV4{IpAddr(boost::asio::ip::make_address_v4("100.64.0.0")), 10};
const Network kMeshV6{IpAddr(boost::asio::ip::make_address_v6("fd7a:115c:a1e0::")), 48};

// The answer of a key: shown once; the key goes with the last reference.
struct VpnKeyRecord {
    broker::NewKey key;
    // Comes from steps::personal or steps::router, so the list differs by the kind of key.
    std::vector<std::string> steps;
};
using VpnKeyView = std::shared_ptr<const VpnKeyRecord>;

// A validation error that blames one argument; `field` must be the argument's name in the schema
// for the operator to find it.
gql::Error invalid_at(std::string_view field, std::string_view message) {
    return api_errors::invalid({FieldError::make(field, message)});
}

// Gives a copy, which a resolver can keep across its awaits and move into the request. An absent
// or non-string argument gives an empty string instead of an error, so refusing it is left to the
// check that follows.
std::string text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const bj::value* v = ctx.arg(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

Network network_of(const devices::Site& site) {
    return Network{site.subnet.address, site.subnet.prefix};
}

// Makes a field that is answered at once from its parent. V must be the exact type given to
// gql::Output::object for that parent, because parent_as<V> is dereferenced directly: VpnKeyView
// for a VpnKey, broker::Registered for a VpnRegistration. `pick` is copied into the resolver, so
// it must not capture locals by reference.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, std::string description, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

// Puts the key behind a shared pointer to a const record, so copies of the view share one key text
// instead of duplicating it.
gql::Output key_output(broker::NewKey key, std::vector<std::string> steps) {
    return gql::Output::object(VpnKeyView(std::make_shared<const VpnKeyRecord>(
                                   VpnKeyRecord{std::move(key), std::move(steps)})),
                               "VpnKey");
}

gql::Output registration_output(broker::Registered r) {
    return gql::Output::object(std::move(r), "VpnRegistration");
}

// Makes a personal key. It takes no argument, so it needs neither the roster nor a site lookup
// before the call.
asio::awaitable<Resolved> create_vpn_invite(const gql::ResolveContext& ctx) {
    if (auto allowed = rights(ctx, "createVpnInvite"); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto broker = change::broker_of(ctx);
    if (!broker) {
        co_return std::unexpected(std::move(broker.error()));
    }
    // No site in the audit entry: a personal key is not made for one.
    change::EntryMaker<broker::NewKey> make = [](const broker::NewKey& k) {
        return change::key_made(std::nullopt, k);
    };
    // Nothing is blamed here because the mutation has no argument to correct; a refusal that looks
    // like bad input then counts as the hub's own fault.
    auto changing = change::broker_change<broker::NewKey>(ctx, std::move(*broker),
                                                          broker::Request{"personal-key", {}},
                                                          std::nullopt, std::move(make));
    auto changed = co_await std::move(changing);
    if (!changed) {
        co_return std::unexpected(std::move(changed.error()));
    }
    // Reached only once the audit entry is written too. When that write fails, broker_change gives
    // its error and the key is not shown.
    co_return key_output(std::move(*changed), steps::personal());
}

// Makes a key for a site's subnet router. Two names are in play: the broker knows the site by its
// policy name, found through the subnet, while the audit entry carries the hub's own site name.
asio::awaitable<Resolved> create_router_key(const gql::ResolveContext& ctx) {
    std::string site_id = text_arg(ctx, "siteId");
    if (auto allowed = rights(ctx, "createRouterKey"); !allowed) {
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
    auto view = change::roster(ctx);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    auto name = policy_site(*view, *site);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    // Built before the broker is called, from the policy name and subnet already at hand, so no
    // lookup can fail between making the key and showing it.
    auto commands = steps::router(*name, network_of(*site));
    broker::Request request{"router-key", {}};
    request.members.insert("site", json::Value(*name));
    // The site name is copied into the closure because it runs inside the change task, which goes
    // on when this request is cancelled and its locals are gone.
    change::EntryMaker<broker::NewKey> make = [hub_site = site->name](const broker::NewKey& k) {
        return change::key_made(hub_site, k);
    };
    auto changing = change::broker_change<broker::NewKey>(
        ctx, std::move(*broker), std::move(request), std::string("siteId"), std::move(make));
    auto changed = co_await std::move(changing);
    if (!changed) {
        co_return std::unexpected(std::move(changed.error()));
    }
    co_return key_output(std::move(*changed), std::move(commands));
}

// Registers a waiting computer by its auth ID. Only the form of the ID is checked here; whether a
// computer waits under it is for the broker to say, and its refusal is reported on `authId`.
asio::awaitable<Resolved> register_vpn_node(const gql::ResolveContext& ctx) {
    std::string auth_id = text_arg(ctx, "authId");
    if (auto allowed = rights(ctx, "registerVpnNode"); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto broker = change::broker_of(ctx);
    if (!broker) {
        co_return std::unexpected(std::move(broker.error()));
    }
    // Must come before the ID is moved into the request below. As the broker is taken first, a hub
    // without one answers UNAVAILABLE even for a malformed ID.
    if (!is_auth_id(auth_id)) {
        co_return std::unexpected(invalid_at("authId",
                                             "Type the ID as the new computer shows it: "
                                             "hskey-authreq- and 24 letters, digits, - or _."));
    }
    broker::Request request{"register", {}};
    request.members.insert("authId", json::Value(std::move(auth_id)));
    // No broker node id goes into the entry, since none was looked up before the call; renewal
    // below does pass one.
    change::EntryMaker<broker::Registered> make = [](const broker::Registered& r) {
        return change::node_changed(events::AuditAction::Accept, r, std::nullopt);
    };
    auto changing = change::broker_change<broker::Registered>(
        ctx, std::move(*broker), std::move(request), std::string("authId"), std::move(make));
    auto changed = co_await std::move(changing);
    if (!changed) {
        co_return std::unexpected(std::move(changed.error()));
    }
    co_return registration_output(std::move(*changed));
}

// Renews the key of a node given by name. The name is turned into the broker's node id through the
// roster, which is the newest picture and not a fresh read.
asio::awaitable<Resolved> renew_vpn_key(const gql::ResolveContext& ctx) {
    std::string name = text_arg(ctx, "name");
    if (auto allowed = rights(ctx, "renewVpnKey"); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto broker = change::broker_of(ctx);
    if (!broker) {
        co_return std::unexpected(std::move(broker.error()));
    }
    auto view = change::roster(ctx);
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    auto node = operator_node(*view, name);
    if (!node) {
        co_return std::unexpected(std::move(node.error()));
    }
    broker::Request request{"renew", {}};
    request.members.insert("node", json::Value(*node));
    // The same id goes into the request and, by copy, into the audit entry, so the entry names the
    // node that was asked for even if the request has ended.
    change::EntryMaker<broker::Registered> make = [id = *node](const broker::Registered& r) {
        return change::node_changed(events::AuditAction::Update, r, id);
    };
    auto changing = change::broker_change<broker::Registered>(
        ctx, std::move(*broker), std::move(request), std::string("name"), std::move(make));
    auto changed = co_await std::move(changing);
    if (!changed) {
        co_return std::unexpected(std::move(changed.error()));
    }
    co_return registration_output(std::move(*changed));
}

// Registers the result types. The names "VpnKey" and "VpnRegistration" must match those in
// key_output and registration_output, and each origin must be the type stored in the output.
void register_results(gql::SchemaBuilder& builder) {
    builder.add(scalars::ip_addr_type());
    gql::Type key = gql::object_type(
        "VpnKey", "",
        {member<VpnKeyView>("key", "String!",
                            "The pre-auth key: shown once, never stored by the hub.",
                            [](const VpnKeyView& v) {
                                // On memory zeroed when freed, as the key itself is.
                                return gql::Output(boost::json::value(boost::json::string(
                                    v->key.key.text(), credentials::secret::wiped_storage())));
                            }),
         member<VpnKeyView>("expiresAt", "DateTime!", "",
                            [](const VpnKeyView& v) {
                                return gql::Output(scalars::date_time_text(v->key.expires_at));
                            }),
         member<VpnKeyView>("steps", "[String!]!",
                            "The commands for the new computer, in order; none holds the key.",
                            [](const VpnKeyView& v) {
                                std::vector<gql::Output> items;
                                // The record is const and may be shared, so the commands are
                                // copied out, in their given order.
                                for (const auto& s : v->steps) {
                                    items.emplace_back(s);
                                }
                                return gql::Output::list(std::move(items));
                            })});
    // The origin is the shared pointer type, not VpnKeyRecord, because the pointer is what
    // key_output stores.
    key.origin = std::type_index(typeid(VpnKeyView));
    builder.add(std::move(key));
    using R = broker::Registered;
    gql::Type registration = gql::object_type(
        "VpnRegistration", "",
        {member<R>("name", "String!", "",
                   [](const R& r) { return gql::Output(text::clean(r.name, kNameLimit)); }),
         member<R>("address", "IpAddr!", "",
                   [](const R& r) { return gql::Output(scalars::print_ip(r.address)); }),
         member<R>("keyExpiry", "DateTime", "", [](const R& r) {
             // A node without a key expiry answers null.
             return r.key_expiry ? gql::Output(scalars::date_time_text(*r.key_expiry))
                                 : gql::Output(nullptr);
         })});
    registration.origin = std::type_index(typeid(R));
    builder.add(std::move(registration));
}

}  // namespace

// The length is tested first, so the loop sees exactly 24 characters. The prefix with 24 letters
// has 38 characters and passes; with 23 letters it has 37 and fails before the prefix is looked
// at.
bool is_auth_id(std::string_view text) {
    if (text.size() != kAuthLength || !text.starts_with(kAuthPrefix)) {
        return false;
    }
    for (char c : text.substr(kAuthPrefix.size())) {
        // Plain range tests do not depend on the locale, so a byte outside ASCII is refused
        // everywhere.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// Runs two checks and gives the first refusal. `field` is the mutation's schema name, which
// operator_only receives; each caller passes its own.
api_errors::Result<void> rights(const gql::ResolveContext& ctx, std::string_view field) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    if (auto own = access::guard::operator_only(ctx, field); !own) {
        return std::unexpected(std::move(own.error()));
    }
    return {};
}

// Takes the id by value so that the text lives in the coroutine's frame. The checks go from the
// form of the id to the site's existence and then to its subnet, and the first failure is the
// answer.
asio::awaitable<api_errors::Result<devices::Site>> router_site_of(const gql::ResolveContext& ctx,
                                                                  std::string text) {
    auto id = model::SiteId::parse(text);
    if (!id) {
        co_return std::unexpected(invalid_at("siteId", "That id is not valid."));
    }
    auto loader = api_errors::schema_dependency<devices::loaders::SitesById>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto loading = loader->get().load(*id);
    auto loaded = co_await std::move(loading);
    // Two layers to open: a failed load is INTERNAL, while a load that worked but found no row is
    // NOT_FOUND.
    if (!loaded) {
        co_return std::unexpected(api_errors::internal(loaded.error()));
    }
    if (!*loaded) {
        co_return std::unexpected(api_errors::coded("No such site.", ErrorCode::NotFound));
    }
    const Network subnet = network_of(**loaded);
    if (subnet.overlaps(kMeshV4) || subnet.overlaps(kMeshV6)) {
        co_return std::unexpected(invalid_at("siteId",
                                             "This site is on the VPN's own address range. It is "
                                             "reached directly and has no router."));
    }
    // on_hub_networks decides, while the range in the message is plain text; a change of the hub's
    // networks needs both kept in step.
    if (picture::on_hub_networks(subnet)) {
        co_return std::unexpected(invalid_at(
            "siteId",
            "This site's subnet overlaps the hub's own networks (172.30.0.0/16). It cannot have a "
            "router; give the site another subnet."));
    }
    co_return std::move(**loaded);
}

// Matches by subnet, not by name, so a site may be called one thing in the hub and another in the
// policy. The result is a string of its own and does not depend on `view` staying alive.
api_errors::Result<std::string> policy_site(const broker::BrokerView& view,
                                            const devices::Site& site) {
    auto name = waiting::policy_site(view, network_of(site));
    if (!name) {
        return std::unexpected(
            invalid_at("siteId", "This site's subnet is not in the VPN policy."));
    }
    return std::string(*name);
}

// A node must pass all three tests, and one that fails is passed over rather than ending the
// search. If "laptop" is a tagged node with id 4 and also an untagged operator node with id 7, the
// answer is 7. The name is compared exactly, including case.
api_errors::Result<std::uint64_t> operator_node(const broker::BrokerView& view,
                                                std::string_view name) {
    for (const broker::BrokerNode& n : view.nodes) {
        if (n.name == name && n.user == "operator" && n.tags.empty()) {
            return n.id;
        }
    }
    return std::unexpected(
        invalid_at("name", "No untagged computer of the operator has this name."));
}

// Adds the result types and then the fields that refer to them by name.
void VpnMutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_results(builder);
    gql::Field invite = gql::field("createVpnInvite", "VpnKey!",
                                   "A one-use, one-hour key for a Linux computer of the operator. "
                                   "Login or browser token only.");
    invite.resolve_async = create_vpn_invite;
    gql::Field router = gql::field(
        "createRouterKey", "VpnKey!",
        "A one-use, one-hour key for the subnet router of a site. Login or browser token only.");
    // The argument name is repeated as text in the resolver, both to read it and to blame it, so a
    // rename must reach those places too. The same holds for `authId` and `name` below.
    router.args = {{"siteId", "ID!", std::nullopt, {}}};
    router.resolve_async = create_router_key;
    gql::Field reg = gql::field("registerVpnNode", "VpnRegistration!",
                                "Registers the computer that shows this auth ID on its own screen. "
                                "Login or browser token only.");
    reg.args = {{"authId", "String!", std::nullopt, {}}};
    reg.resolve_async = register_vpn_node;
    gql::Field renew = gql::field(
        "renewVpnKey", "VpnRegistration!",
        "Sets the key expiry of an untagged operator node to a staggered date 90 to 180 days from "
        "now. Login or browser token only.");
    renew.args = {{"name", "String!", std::nullopt, {}}};
    renew.resolve_async = renew_vpn_key;
    fields.push_back(std::move(invite));
    fields.push_back(std::move(router));
    fields.push_back(std::move(reg));
    fields.push_back(std::move(renew));
}

}  // namespace hub::fleet::vpn::graphql
