/*
 * Turns a check's stored configuration into the member of the `CheckConfig` union for its kind,
 * and registers those types. `of` visits the configuration variant: most kinds become a finished
 * JSON object tagged with its type name, whose fields need no resolver. Push and group checks
 * become small records of ids instead, and their single field reads the database only when a query
 * selects it. What a caller may see is decided on the way out: header drops the values of secret
 * headers, and push_path asks for write scope before it reads the token.
 */
#include "fleet/checks/graphql/config_view.hpp"

#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/access/tokens.hpp"
#include "fleet/checks/config/rules.hpp"
#include "fleet/checks/graphql/check.hpp"
#include "fleet/checks/graphql/enums.hpp"
#include "fleet/checks/graphql/error.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/checks/store/sealed.hpp"
#include "fleet/checks/store/writes.hpp"
#include "fleet/credentials/vault.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::graphql::config_view {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;
using model::capped;

// Gives an explicit JSON null when nothing is stored. An empty string is a value and stays an
// empty string.
json::value text_or_null(const std::optional<std::string>& t) {
    if (!t) {
        return nullptr;
    }
    return json::value(*t);
}

// The type name tells the executor which union member the object is. The registered types give
// these fields no resolver, so the keys used by the callers must equal the field names exactly.
gql::Output plain(std::string_view type, json::object fields) {
    return gql::Output(json::value(std::move(fields))).typed(std::string(type));
}

gql::Output http_view(const config::HttpConfig& c) {
    json::array headers;
    for (const auto& h : c.headers) {
        // Each header goes through header(), which is where secret values are held back; copying
        // `h.value` here would bypass that.
        headers.emplace_back(header(h));
    }
    json::array ranges;
    for (const auto& r : c.acceptedStatus) {
        ranges.emplace_back(json::object{{"from", int(r.from)}, {"to", int(r.to)}});
    }
    // Of the sign-in settings only the kind goes out. The optional texts are sent as null when
    // unset, so every declared field has a key.
    return plain("HttpConfig", {{"url", c.url},
                                {"method", enums::api_name<enums::RequestMethod>(c.method)},
                                {"headers", std::move(headers)},
                                {"body", text_or_null(c.body)},
                                {"maxRedirects", int(c.maxRedirects)},
                                {"acceptedStatus", std::move(ranges)},
                                {"keyword", text_or_null(c.keyword)},
                                {"jsonQuery", text_or_null(c.jsonQuery)},
                                {"jsonExpected", text_or_null(c.jsonExpected)},
                                {"authKind", enums::api_name<enums::SignInKind>(c.auth.kind)},
                                {"verifyTls", c.verifyTls},
                                {"timeoutMs", capped(c.timeoutMs)}});
}

// Only a caller that may write learns the token: with it anyone can report
// for the check.
asio::awaitable<Resolved> push_path(const gql::ResolveContext& ctx) {
    // Copied before the first co_await, so nothing later depends on the parent view.
    const CheckId id = ctx.parent_as<PushView>()->check;
    const auto* who = ctx.data<access::identity::Identity>();
    // A request without an identity is refused like a read-only one. The test stands before the
    // pool, the vault and the read, so a refused caller causes no database work and no decryption.
    if (who == nullptr || who->scope != access::AccessScope::Write) {
        co_return std::unexpected(
            access::error::Error::of(access::error::Kind::ReadOnly).into_graphql());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto vault =
        api_errors::schema_dependency<std::shared_ptr<const credentials::vault::Vault>>(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto sealed = co_await store::writes::sealed_secrets(pool->get(), id);
    if (!sealed) {
        co_return std::unexpected(error::to_graphql(sealed.error()));
    }
    // The read succeeded but there is nothing sealed for this check. `pushPath` is `String!` and
    // cannot answer null, so this becomes an internal error that names the check.
    if (!*sealed) {
        co_return std::unexpected(api_errors::internal(MissingToken{id}));
    }
    // `vault->get()` is the shared pointer held by the schema, and the leading star dereferences
    // it. `**sealed` goes through the expected and then the optional, both tested above.
    auto token = store::sealed::open_push(*vault->get(), id, **sealed);
    if (!token) {
        co_return std::unexpected(error::to_graphql(token.error()));
    }
    // A path without scheme or host: a token whose text is `abc` gives `/push/abc`.
    std::string path = "/push/";
    path.append(token->text());
    co_return gql::Output(std::move(path));
}

asio::awaitable<Resolved> children(const gql::ResolveContext& ctx) {
    // A copy, so that the ids stay valid across the await below.
    const GroupView view = *ctx.parent_as<GroupView>();
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // The store is asked by device, and the group's members are picked out afterwards. A member
    // therefore shows only if it belongs to the same device as its group.
    std::vector<DeviceId> devices{view.device};
    auto all = co_await store::by_devices(pool->get(), std::move(devices));
    if (!all) {
        co_return std::unexpected(error::to_graphql(all.error()));
    }
    std::vector<gql::Output> out;
    for (model::Check& c : *all) {
        // `parent_id` is optional, and an empty one never equals an id, so checks outside any
        // group drop out, the group itself among them if it has no parent. If a device has five
        // checks and two name this group, the list has two entries.
        if (c.parent_id == view.group) {
            out.push_back(check::check_output(std::move(c)));
        }
    }
    co_return gql::Output::list(std::move(out));
}

// The origin of the view types that have no record of their own, so that a
// second registration is a no-op.
struct Views {};

// Every type made here gets the shared origin, and the name tells them apart. A type with a record
// of its own must replace the origin afterwards, as the push and group types do.
gql::Type object(std::string name, std::string description, std::vector<gql::Field> fields) {
    gql::Type t = gql::object_type(std::move(name), std::move(description), std::move(fields));
    t.origin = std::type_index(typeid(Views));
    return t;
}

}  // namespace

// Gives the id, so that whoever reads the error can find the check concerned.
std::string describe(const MissingToken& e) {
    return "push check " + e.check.to_string() + " has no token";
}

json::object header(const config::http::HttpHeader& stored) {
    // Null covers two cases, a header stored without a value and a secret one, and the output does
    // not tell them apart. The name is always given: `Accept` with `text/html` keeps both parts,
    // while `Authorization` keeps its name and has a null value.
    json::value value = nullptr;
    if (stored.value && !config::rules::is_secret_header(stored.name)) {
        value = json::value(*stored.value);
    }
    return json::object{{"name", stored.name}, {"value", std::move(value)}};
}

gql::Output of(const model::Check& check) {
    using namespace config;
    // The branch is chosen at compile time for each alternative of the variant, and each type name
    // used here has to be among the union's members in register_types.
    return std::visit(
        [&](const auto& c) -> gql::Output {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Icmp>) {
                return plain("IcmpConfig",
                             {{"timeoutMs", capped(c.timeoutMs)},
                              {"ipVersion", enums::api_name<enums::IpFamily>(c.ipVersion)}});
            } else if constexpr (std::is_same_v<T, Tcp>) {
                return plain("TcpConfig",
                             {{"port", int(c.port)}, {"timeoutMs", capped(c.timeoutMs)}});
            } else if constexpr (std::is_same_v<T, Tls>) {
                return plain("TlsConfig", {{"port", int(c.port)},
                                           {"serverName", text_or_null(c.serverName)},
                                           {"timeoutMs", capped(c.timeoutMs)}});
            } else if constexpr (std::is_same_v<T, HttpConfig>) {
                return http_view(c);
            } else if constexpr (std::is_same_v<T, Dns>) {
                // The address is sent as text printed by the same module that supplies the
                // `IpAddr` scalar; null when the check names no resolver.
                json::value resolver = nullptr;
                if (c.resolver) {
                    resolver = json::value(scalars::print_ip(*c.resolver));
                }
                return plain("DnsConfig",
                             {{"name", c.name},
                              {"recordType", enums::api_name<enums::RecordType>(c.recordType)},
                              {"resolver", std::move(resolver)},
                              {"expected", text_or_null(c.expected)}});
            } else if constexpr (std::is_same_v<T, Push>) {
                // Carries the id alone, so listing push checks neither reads nor opens a token.
                return gql::Output::object(PushView{check.id}, "PushConfig");
            } else if constexpr (std::is_same_v<T, Group>) {
                // The device id travels along because children queries by device and then filters
                // by the group's id.
                return gql::Output::object(GroupView{check.id, check.device_id}, "GroupConfig");
            } else if constexpr (std::is_same_v<T, Docker>) {
                return plain("DockerConfig",
                             {{"container", c.container}, {"timeoutMs", capped(c.timeoutMs)}});
            } else if constexpr (std::is_same_v<T, SnmpConfig>) {
                return plain("SnmpConfig",
                             {{"port", int(c.port)},
                              {"version", enums::api_name<enums::SnmpVersion>(c.version)},
                              {"oid", c.oid},
                              {"expected", text_or_null(c.expected)},
                              {"username", text_or_null(c.username)},
                              {"timeoutMs", capped(c.timeoutMs)}});
            } else if constexpr (std::is_same_v<T, Systemd>) {
                return plain("SystemdConfig",
                             {{"unit", c.unit}, {"timeoutMs", capped(c.timeoutMs)}});
            } else if constexpr (std::is_same_v<T, TailscalePing>) {
                return plain("TailscalePingConfig", {{"target", text_or_null(c.target)},
                                                     {"timeoutMs", capped(c.timeoutMs)}});
            } else {
                // Makes the chain exhaustive: a new alternative in the variant stops compiling
                // here until it gets a branch of its own.
                static_assert(std::is_same_v<T, DomainExpiry>);
                return plain("DomainExpiryConfig", {{"domain", c.domain},
                                                    {"warnDays", capped(c.warnDays)},
                                                    {"timeoutMs", capped(c.timeoutMs)}});
            }
        },
        check.config.value);
}

void register_types(gql::SchemaBuilder& builder) {
    // The enums and the address scalar that the fields below name by string.
    builder.add(enums::type<enums::RequestMethod>());
    builder.add(enums::type<enums::SignInKind>());
    builder.add(enums::type<enums::SnmpVersion>());
    builder.add(enums::type<enums::RecordType>());
    builder.add(enums::type<enums::IpFamily>());
    builder.add(scalars::ip_addr_type());

    // Filled in by hand as a union with member names only. A kind added to `of` needs its name
    // here and an object type below.
    gql::Type config_union;
    config_union.kind = gql::TypeKind::Union;
    config_union.name = "CheckConfig";
    config_union.members = {"IcmpConfig",    "TcpConfig",           "TlsConfig",
                            "HttpConfig",    "DnsConfig",           "PushConfig",
                            "GroupConfig",   "DockerConfig",        "SnmpConfig",
                            "SystemdConfig", "TailscalePingConfig", "DomainExpiryConfig"};
    config_union.origin = std::type_index(typeid(Views));
    builder.add(std::move(config_union));

    builder.add(object("IcmpConfig", {},
                       {gql::field("timeoutMs", "Int!"), gql::field("ipVersion", "IpVersion!")}));
    builder.add(
        object("TcpConfig", {}, {gql::field("port", "Int!"), gql::field("timeoutMs", "Int!")}));
    builder.add(object("TlsConfig", {},
                       {gql::field("port", "Int!"), gql::field("serverName", "String"),
                        gql::field("timeoutMs", "Int!")}));
    // Not a union member: `HttpHeader`, like `StatusRange`, is only nested inside `HttpConfig`.
    builder.add(object("HttpHeader", {},
                       {gql::field("name", "String!"),
                        gql::field("value", "String",
                                   "Null for Authorization, Proxy-Authorization and Cookie.")}));
    builder.add(object("StatusRange", {}, {gql::field("from", "Int!"), gql::field("to", "Int!")}));
    // The keys built in http_view mirror this list, so a field added or renamed here has to change
    // there too.
    builder.add(
        object("HttpConfig", {},
               {gql::field("url", "String!"), gql::field("method", "HttpMethod!"),
                gql::field("headers", "[HttpHeader!]!"), gql::field("body", "String"),
                gql::field("maxRedirects", "Int!"), gql::field("acceptedStatus", "[StatusRange!]!"),
                gql::field("keyword", "String"), gql::field("jsonQuery", "String"),
                gql::field("jsonExpected", "String"), gql::field("authKind", "HttpAuthKind!"),
                gql::field("verifyTls", "Boolean!"), gql::field("timeoutMs", "Int!")}));
    builder.add(object("DnsConfig", {},
                       {gql::field("name", "String!"), gql::field("recordType", "DnsRecordType!"),
                        gql::field("resolver", "IpAddr"), gql::field("expected", "String")}));

    gql::Field path =
        gql::field("pushPath", "String!",
                   "Path on the hub that the device calls. The token is part of the path.");
    path.resolve_async = push_path;
    gql::Type push = object("PushConfig", {}, {std::move(path)});
    // Replaces the shared origin that object() set, because this type does have a record: the
    // PushView that `of` puts in and push_path takes out.
    push.origin = std::type_index(typeid(PushView));
    builder.add(std::move(push));

    gql::Field members = gql::field("children", "[Check!]!");
    members.resolve_async = children;
    gql::Type group = object("GroupConfig", {}, {std::move(members)});
    // As with the push type, the origin is the record that the resolver reads from its parent.
    group.origin = std::type_index(typeid(GroupView));
    builder.add(std::move(group));

    // From here on the types are again plain JSON views, so the fields need a name and a type but
    // no resolver.
    builder.add(object("DockerConfig", {},
                       {gql::field("container", "String!"), gql::field("timeoutMs", "Int!")}));
    builder.add(object("SnmpConfig", {},
                       {gql::field("port", "Int!"), gql::field("version", "SnmpVersion!"),
                        gql::field("oid", "String!"), gql::field("expected", "String"),
                        gql::field("username", "String"), gql::field("timeoutMs", "Int!")}));
    builder.add(object("SystemdConfig", {},
                       {gql::field("unit", "String!"), gql::field("timeoutMs", "Int!")}));
    builder.add(object("TailscalePingConfig", {},
                       {gql::field("target", "String"), gql::field("timeoutMs", "Int!")}));
    builder.add(object(
        "DomainExpiryConfig",
        "Degraded below `warn_days`, Down after expiry, Unknown when RDAP gives no expiry date",
        {gql::field("domain", "String!"), gql::field("warnDays", "Int!"),
         gql::field("timeoutMs", "Int!")}));
}

}  // namespace hub::fleet::checks::graphql::config_view
