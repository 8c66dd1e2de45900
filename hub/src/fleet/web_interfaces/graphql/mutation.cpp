/*
 * Resolves the GraphQL mutations on web interfaces. Every resolver takes the same path: `open`
 * checks rights, parses the id and begins a transaction, the resolver makes its change in it,
 * `device_of` fetches the device the audit entry is filed under, and `write_and_commit` writes
 * that entry and commits. A failure at any step returns its error before the commit is reached, so
 * change and audit entry go together. `component` ties the resolvers to their schema fields, and
 * the argument names there must match the ones the resolvers read.
 */
#include "fleet/web_interfaces/graphql/mutation.hpp"

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/web_interfaces/graphql/trail.hpp"
#include "fleet/web_interfaces/store.hpp"
#include "fleet/web_interfaces/web_interfaces.hpp"
#include "graphql/define.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::web_interfaces::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;

// The engine has checked the input against its type; null and a missing
// `openIn` both mean the app's own tab.
WebInterfaceInput input_of(const gql::ResolveContext& ctx) {
    // Starts from the struct's defaults and overwrites only what the client sent as a string, so a
    // missing or null field keeps its default.
    WebInterfaceInput out;
    const json::value* given = ctx.arg("input");
    if (given == nullptr || !given->is_object()) {
        return out;
    }
    const json::object& o = given->get_object();
    if (const json::value* url = o.if_contains("url"); url != nullptr && url->is_string()) {
        out.url = std::string(url->get_string());
    }
    if (const json::value* label = o.if_contains("label"); label != nullptr && label->is_string()) {
        out.label = std::string(label->get_string());
    }
    // Only "SYSTEM_BROWSER" selects the system browser; any other string means the app's tab. A
    // null is no string and leaves the default in place.
    if (const json::value* open = o.if_contains("openIn"); open != nullptr && open->is_string()) {
        out.open_in =
            open->get_string() == "SYSTEM_BROWSER" ? OpenIn::SystemBrowser : OpenIn::PelkoTab;
    }
    return out;
}

// The change is stamped with the trail's own time rather than a second clock reading, cut to
// microseconds.
Instant instant_of(const events::Trail& writer) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(writer.at());
}

// Rights, the id argument, the trail and the transaction: the steps every
// mutation takes before its own.
template <class Id>
struct Opened {
    Id id;
    events::Trail writer;
    // Still uncommitted when `open` hands it over; the resolver has to finish it through
    // `write_and_commit`.
    pg::Transaction tx;
};

// The order matters: a caller without rights is refused before the id is looked at, and a bad id
// or a missing trail is refused before a transaction is begun. `name` is both the argument to read
// and the field a validation error points at.
template <class Id>
asio::awaitable<api_errors::Result<Opened<Id>>> open(const gql::ResolveContext& ctx,
                                                     std::string_view name) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = parse_id<Id>(ctx.arg(name), name);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    co_return Opened<Id>{*id, std::move(*writer), std::move(*tx)};
}

// The type name must be the one `register_types` registers, since it ties the value to that type's
// field resolvers.
gql::Output interface_output(WebInterface interface) {
    return gql::Output::object(std::move(interface), "WebInterface");
}

// Creates the interface under the device in `deviceId`. Unlike the mutations that take an
// interface's id, the opened id here is the device's.
asio::awaitable<Resolved> create_web_interface(const gql::ResolveContext& ctx) {
    auto opened = co_await open<DeviceId>(ctx, "deviceId");
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    const Instant at = instant_of(opened->writer);
    WebInterfaceInput input = input_of(ctx);
    auto made = co_await create(opened->tx, opened->id, std::move(input), at);
    if (!made) {
        co_return std::unexpected(to_graphql(made.error()));
    }
    // Refers into `made`, so the audit entry has to be built before the last line moves the
    // interface out.
    const WebInterface& interface = *made;
    // Looked up by the device the stored interface names. A failure here still abandons the
    // insert, because nothing has been committed yet.
    auto owner = co_await device_of(ctx, interface.device);
    if (!owner) {
        co_return std::unexpected(std::move(owner.error()));
    }
    events::TrailEntry entry = trail::added(interface, *owner);
    // Moves the writer out of `opened`; anything needed from it, such as the time, must have been
    // read by now.
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return interface_output(std::move(*made));
}

// Replaces the interface's fields. `update` gives back both the previous and the current state,
// since the audit entry records what changed between them, while the client gets only the current
// one.
asio::awaitable<Resolved> update_web_interface(const gql::ResolveContext& ctx) {
    auto opened = co_await open<WebInterfaceId>(ctx, "id");
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    WebInterfaceInput input = input_of(ctx);
    auto changed = co_await update(opened->tx, opened->id, std::move(input));
    if (!changed) {
        co_return std::unexpected(to_graphql(changed.error()));
    }
    // `current` is moved out at the end, so the entry that compares both states is built first.
    const Updated& change = *changed;
    auto owner = co_await device_of(ctx, change.current.device);
    if (!owner) {
        co_return std::unexpected(std::move(owner.error()));
    }
    events::TrailEntry entry = trail::updated(change, *owner);
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return interface_output(std::move(changed->current));
}

// Removes the interface and answers with its id, as there is no object left to return.
asio::awaitable<Resolved> delete_web_interface(const gql::ResolveContext& ctx) {
    auto opened = co_await open<WebInterfaceId>(ctx, "id");
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto removed = co_await store::remove(opened->tx, opened->id);
    if (!removed) {
        co_return std::unexpected(to_graphql(removed.error()));
    }
    // `removed` has two layers: the outer one fails when the removal itself fails, the inner one
    // is empty when there was no such interface. Without this check the double dereference below
    // would read an empty optional.
    if (!*removed) {
        co_return std::unexpected(to_graphql(Error::not_found(Missing{opened->id})));
    }
    const WebInterfaceId id = opened->id;
    // The removal hands back the device the interface belonged to; with the interface gone, this
    // is how the audit entry finds its device.
    auto owner = co_await device_of(ctx, **removed);
    if (!owner) {
        co_return std::unexpected(std::move(owner.error()));
    }
    events::TrailEntry entry = trail::deleted(id, *owner);
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // The id as the client sent it, not as the hub writes it.
    co_return gql::Output(std::string(ctx.arg("id")->get_string()));
}

// Turns a check's suggestion into an interface. The id is the check's, and the answer may be an
// interface that existed before, which `created` tells apart for the audit entry.
asio::awaitable<Resolved> accept_web_interface_suggestion(const gql::ResolveContext& ctx) {
    auto opened = co_await open<CheckId>(ctx, "checkId");
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // `accept_suggestion` takes the pool as well as the open transaction, so the pool is fetched
    // from the schema's dependencies first.
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const Instant at = instant_of(opened->writer);
    auto accepted = co_await accept_suggestion(pool->get(), opened->tx, opened->id, at);
    if (!accepted) {
        co_return std::unexpected(to_graphql(accepted.error()));
    }
    const Accepted& a = *accepted;
    const CheckId check = opened->id;
    auto owner = co_await device_of(ctx, a.interface.device);
    if (!owner) {
        co_return std::unexpected(std::move(owner.error()));
    }
    // `created` is recorded too, so the log shows whether accepting made a new interface or met an
    // existing one.
    events::TrailEntry entry = trail::suggestion_accepted(a.interface, *owner, check, a.created);
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return interface_output(std::move(accepted->interface));
}

// Follows the accepting mutation, but no interface comes of it: `dismiss_suggestion` gives only
// the device, which is all the audit entry needs.
asio::awaitable<Resolved> dismiss_web_interface_suggestion(const gql::ResolveContext& ctx) {
    auto opened = co_await open<CheckId>(ctx, "checkId");
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const Instant at = instant_of(opened->writer);
    auto device = co_await dismiss_suggestion(pool->get(), opened->tx, opened->id, at);
    if (!device) {
        co_return std::unexpected(to_graphql(device.error()));
    }
    const CheckId check = opened->id;
    auto owner = co_await device_of(ctx, *device);
    if (!owner) {
        co_return std::unexpected(std::move(owner.error()));
    }
    events::TrailEntry entry = trail::suggestion_dismissed(check, *owner);
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // `open` has already parsed this argument, which succeeds only for a string, so `get_string`
    // finds one here. The client gets its own spelling of the id back.
    co_return gql::Output(std::string(ctx.arg("checkId")->get_string()));
}

// Pins the certificate with the given fingerprint, and passes on who accepted it and when.
asio::awaitable<Resolved> accept_web_certificate(const gql::ResolveContext& ctx) {
    auto opened = co_await open<WebInterfaceId>(ctx, "id");
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // Stays empty if the argument is no string; the text is handed on unparsed, and
    // `accept_certificate` gives the verdict on it.
    std::string fingerprint_text;
    if (const json::value* given = ctx.arg("fingerprintSha256");
        given != nullptr && given->is_string()) {
        fingerprint_text = std::string(given->get_string());
    }
    const Instant at = instant_of(opened->writer);
    // Read before the writer is moved into `write_and_commit`. The pin is thus credited to the
    // same operator as the trail.
    const events::OperatorId by = opened->writer.op().id;
    auto pinned =
        co_await accept_certificate(opened->tx, opened->id, std::move(fingerprint_text), by, at);
    if (!pinned) {
        co_return std::unexpected(to_graphql(pinned.error()));
    }
    const WebInterface& interface = *pinned;
    auto owner = co_await device_of(ctx, interface.device);
    if (!owner) {
        co_return std::unexpected(std::move(owner.error()));
    }
    events::TrailEntry entry = trail::certificate_accepted(interface, *owner);
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return interface_output(std::move(*pinned));
}

// Sets the asynchronous resolver, as these resolvers are coroutines that wait for the database.
gql::Field mutation_field(std::string name, std::string type, std::string description,
                          std::vector<gql::InputValue> args, gql::AsyncResolver resolve) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.args = std::move(args);
    f.resolve_async = std::move(resolve);
    return f;
}

// An argument with neither a default value nor a description.
gql::InputValue argument(std::string name, std::string type) {
    return gql::InputValue{std::move(name), gql::TypeRef(std::move(type)), std::nullopt, {}};
}

}  // namespace

// Reads through the pool and not through the caller's transaction, so it does not see what that
// transaction has changed but not committed. The resolvers change interfaces and suggestions and
// need only the device's id and name from here.
asio::awaitable<api_errors::Result<devices::Device>> device_of(const gql::ResolveContext& ctx,
                                                               DeviceId device) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto found = co_await devices::store::get(pool->get(), device);
    if (!found) {
        co_return std::unexpected(api_errors::internal(std::move(found.error())));
    }
    co_return std::move(*found);
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // The default for `openIn` covers a field that is left out; an explicit null reaches
    // `input_of` as null and is settled there.
    builder.add(gql::input_type(
        "WebInterfaceInput", {},
        {gql::InputValue{"label", gql::TypeRef("String"), std::nullopt,
                         "Defaults to the URL's host."},
         gql::InputValue{"url", gql::TypeRef("String!"), std::nullopt, {}},
         gql::InputValue{"openIn", gql::TypeRef("OpenIn"), json::value("PELKO_TAB"),
                         "May be left out or null; either way the interface opens in a Pelko "
                         "tab."}}));
    // The types ending in "!" let the engine refuse a missing or null argument before the resolver
    // runs.
    fields.push_back(
        mutation_field("createWebInterface", "WebInterface!", {},
                       {argument("deviceId", "ID!"), argument("input", "WebInterfaceInput!")},
                       create_web_interface));
    fields.push_back(mutation_field(
        "updateWebInterface", "WebInterface!",
        "Replaces the interface's fields; a new scheme, host or port drops its pin.",
        {argument("id", "ID!"), argument("input", "WebInterfaceInput!")}, update_web_interface));
    fields.push_back(mutation_field("deleteWebInterface", "ID!", {}, {argument("id", "ID!")},
                                    delete_web_interface));
    fields.push_back(mutation_field(
        "acceptWebInterfaceSuggestion", "WebInterface!",
        "Makes an interface of an HTTP check's URL; an existing interface at that URL is\n"
        "returned as it is.",
        {argument("checkId", "ID!")}, accept_web_interface_suggestion));
    fields.push_back(mutation_field("dismissWebInterfaceSuggestion", "ID!", {},
                                    {argument("checkId", "ID!")},
                                    dismiss_web_interface_suggestion));
    // The fingerprint is a plain String to the schema, so its form is not checked at this level.
    fields.push_back(mutation_field(
        "acceptWebCertificate", "WebInterface!",
        "Pins the interface to the certificate with this SHA-256 fingerprint and writes an "
        "audit entry.",
        {argument("id", "ID!"), argument("fingerprintSha256", "String!")}, accept_web_certificate));
}

}  // namespace hub::fleet::web_interfaces::graphql
