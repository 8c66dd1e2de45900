/*
 * Binds API keys to the GraphQL schema. The two component functions register the types and push
 * root fields whose resolvers are the coroutines of the anonymous namespace. The list resolver
 * checks access itself and reads the store directly; the two mutation resolvers unpack their
 * arguments and hand over to create and revoke, which do the access checks. Keys leave through
 * to_object and key errors through to_graphql, so the shape of each is settled in one place.
 */
#include "fleet/access/keys/graphql.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "fleet/access/guard.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"

namespace hub::fleet::access::keys::graphql {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;
using Instant = std::chrono::system_clock::time_point;

constexpr std::string_view api_key_made_for_description =
    "Who the key is for: a script the operator runs, or an AI agent. It never changes, and\n"
    "the hub records each request with an agent key as Agent.";

// Whatever is not Write reads as READ. from_row has already refused rows with the Builder scope,
// so such a row does not turn up here as a reading key.
std::string_view scope_value(AccessScope scope) {
    return scope == AccessScope::Write ? "WRITE" : "READ";
}

std::string_view made_for_value(actor::MadeFor made_for) {
    return made_for == actor::MadeFor::Agent ? "AGENT" : "USER";
}

// The cast is explicit because the database timestamp and the system clock may count in different
// units.
Instant instant_of(pg::Timestamp at) {
    return std::chrono::time_point_cast<Instant::duration>(at);
}

// Gives nothing when the argument is absent or no object, or when one of the four fields is
// missing, null or not a string. The rules for the values themselves (name length, expiry range)
// are left to rules::draft, which can name the failing field.
std::optional<ApiKeyInput> read_input(const json::value* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    const json::object& o = value->get_object();
    const auto* name = o.if_contains("name");
    const auto* scope = o.if_contains("scope");
    const auto* made_for = o.if_contains("madeFor");
    const auto* expires = o.if_contains("expiresAt");
    if (!name || !name->is_string() || !scope || !scope->is_string() || !made_for ||
        !made_for->is_string() || !expires || !expires->is_string()) {
        return std::nullopt;
    }
    auto at = scalars::read_date_time(expires->get_string());
    if (!at) {
        return std::nullopt;
    }
    ApiKeyInput input;
    input.name = std::string(name->get_string());
    // A two-way choice: "WRITE" gives Write, all other text gives Read. A value added to the
    // TokenScope enum has to be handled here too, or it is taken as Read; the same goes for
    // MadeFor and User below.
    input.scope = scope->get_string() == "WRITE" ? AccessScope::Write : AccessScope::Read;
    input.made_for =
        made_for->get_string() == "AGENT" ? actor::MadeFor::Agent : actor::MadeFor::User;
    input.expires_at = *at;
    return input;
}

// Answers arguments of the wrong shape, for creation and revocation alike. It is an internal error
// without a field list, unlike the errors a user can correct, which pass through
// api_errors::invalid.
gql::Error unreadable_input() {
    return api_errors::internal(std::string_view("the input of a key field cannot be read"));
}

// The access checks come before the pool is looked up, so a refused caller causes no query. The
// query is bound to the operator id that operator_only returned, not to an argument of the
// request.
asio::awaitable<std::expected<gql::Output, gql::Error>> api_keys(const gql::ResolveContext& ctx) {
    if (auto allowed = guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto who = guard::operator_only(ctx, "apiKeys");
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto rows = co_await store::keys::keys_of(pool->get(), who->operator_id);
    if (!rows) {
        // The database error travels inside the key error, so to_graphql can treat it like the
        // failures of create and revoke.
        Error failed = Error::of(Error::Kind::Database);
        failed.database = std::move(rows.error());
        co_return std::unexpected(to_graphql(failed));
    }
    std::vector<gql::Output> keys;
    for (const auto& row : *rows) {
        auto key = from_row(row);
        // One unreadable row fails the whole list. Skipping it would show the operator a list that
        // looks complete while a stored key is missing from it.
        if (!key) {
            co_return std::unexpected(to_graphql(key.error()));
        }
        keys.emplace_back(json::value(to_object(*key)));
    }
    co_return gql::Output::list(std::move(keys));
}

asio::awaitable<std::expected<gql::Output, gql::Error>> create_api_key(
    const gql::ResolveContext& ctx) {
    auto input = read_input(ctx.arg("input"));
    if (!input) {
        co_return std::unexpected(unreadable_input());
    }
    auto made = co_await create(ctx, std::move(*input));
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // The secret is copied into this object, so the object is built on the wiped storage from the
    // start. Boost.JSON keeps a container's storage when it is moved into a value, so the copy
    // stays on that storage in the output.
    json::object answer(credentials::secret::wiped_storage());
    answer.emplace("key", to_object(made->key));
    answer.emplace("secret", made->secret.view());
    co_return gql::Output(json::value(std::move(answer)));
}

asio::awaitable<std::expected<gql::Output, gql::Error>> revoke_api_key(
    const gql::ResolveContext& ctx) {
    const json::value* id = ctx.arg("id");
    if (id == nullptr || !id->is_string()) {
        co_return std::unexpected(unreadable_input());
    }
    // revoke takes its id by value, so this text is still whole afterwards and is returned just as
    // the client wrote it.
    std::string text(id->get_string());
    auto done = co_await revoke(ctx, text);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return gql::Output(text);
}

}  // namespace

// Invalid, NameTaken and NotFound become answers the client can act on; Unreadable, Database and
// Trail fall to the default and leave as internal errors. A new kind is internal too until it gets
// a case here.
gql::Error to_graphql(const Error& error) {
    switch (error.kind) {
        case Error::Kind::Invalid:
            return api_errors::invalid(error.fields);
        case Error::Kind::NameTaken: {
            // The same sentence is used twice: as the error's message and under "fields" for
            // "name", so that a form can show it beside the input, as it does for the field errors
            // of an invalid input.
            std::string message = display(error);
            gql::Error e = api_errors::coded(message, api_errors::ErrorCode::Conflict);
            json::array fields;
            fields.push_back(json::object{{"field", "name"}, {"message", message}});
            e.extensions["fields"] = std::move(fields);
            return e;
        }
        case Error::Kind::NotFound:
            return api_errors::coded(display(error), api_errors::ErrorCode::NotFound);
        default:
            return api_errors::internal(error);
    }
}

// The member names must match the fields of the `ApiKey` type in register_types. There is no
// member for a secret, as ApiKey does not hold one.
boost::json::object to_object(const ApiKey& key) {
    json::object o;
    o["id"] = key.id.to_string();
    o["name"] = key.name;
    o["scope"] = scope_value(key.scope);
    o["madeFor"] = made_for_value(key.made_for);
    o["prefix"] = key.prefix;
    o["expiresAt"] = scalars::date_time_text(instant_of(key.expires_at));
    o["createdAt"] = scalars::date_time_text(instant_of(key.created_at));
    // A key that was never used has an explicit null here, which the schema allows: `lastUsedAt`
    // is the one nullable field of the type.
    o["lastUsedAt"] = key.last_used_at
                          ? json::value(scalars::date_time_text(instant_of(*key.last_used_at)))
                          : json::value(nullptr);
    return o;
}

namespace {

// Both components register these (`ApiKey` answers the list and the creation):
// they keep one origin.
void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<ApiKey>(std::move(type)));
}

// Runs once for the query and once for the mutation component, so both have to register the same
// definitions. That is why the types go through add and not straight to the builder.
void register_types(gql::SchemaBuilder& builder) {
    add(builder,
        gql::enum_type("TokenScope", "`TokenScope`.", {{"READ", {}, {}}, {"WRITE", {}, {}}}));
    add(builder, gql::enum_type("MadeFor", "What an API key is made for. `MadeFor`.",
                                {{"USER", "A script that the operator runs.", {}},
                                 {"AGENT", "An AI agent.", {}}}));

    add(builder,
        gql::object_type(
            "ApiKey", {},
            {gql::field("id", "ID!"), gql::field("name", "String!", "1..64 characters, unique."),
             gql::field("scope", "TokenScope!"),
             gql::field("madeFor", "MadeFor!", std::string(api_key_made_for_description)),
             gql::field(
                 "prefix", "String!",
                 "The first 12 characters of the secret, so the operator can tell keys apart."),
             gql::field("expiresAt", "DateTime!"), gql::field("createdAt", "DateTime!"),
             gql::field("lastUsedAt", "DateTime")}));

    add(builder, gql::object_type("ApiKeyCreated", {},
                                  {gql::field("key", "ApiKey!"),
                                   gql::field("secret", "String!",
                                              "Shown once. The hub keeps only its SHA-256.")}));

    add(builder,
        gql::input_type(
            "ApiKeyInput", "`ApiKeyInput`.",
            {{"name", "String!", std::nullopt, {}},
             {"scope", "TokenScope!", std::nullopt, {}},
             {"madeFor", "MadeFor!", std::nullopt, "Required; it cannot change later."},
             {"expiresAt", "DateTime!", std::nullopt, "Required; at most one year from now."}}));
}

}  // namespace

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field list = gql::field("apiKeys", "[ApiKey!]!",
                                 "The operator's API keys; never their secrets. Refused for an "
                                 "API key.");
    // The resolver coroutine does the refusal that the description promises; the field itself
    // carries no access rule.
    list.resolve_async = api_keys;
    fields.push_back(std::move(list));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field make = gql::field("createApiKey", "ApiKeyCreated!",
                                 "Makes an API key and shows its secret once. Login or browser "
                                 "token only.");
    // `ApiKeyInput!` has no default value, and the argument name must stay equal to the one
    // create_api_key looks up, "input".
    make.args = {{"input", "ApiKeyInput!", std::nullopt, {}}};
    make.resolve_async = create_api_key;
    fields.push_back(std::move(make));

    gql::Field revoke_field = gql::field("revokeApiKey", "ID!",
                                         "Deletes an API key; the next request with it is "
                                         "signed out.");
    // revoke_api_key looks the argument up by this name, "id".
    revoke_field.args = {{"id", "ID!", std::nullopt, {}}};
    revoke_field.resolve_async = revoke_api_key;
    fields.push_back(std::move(revoke_field));
}

}  // namespace hub::fleet::access::keys::graphql
