/*
 * Registers the root fields of the checks area and resolves the two queries and the two
 * subscriptions; the mutations are only wired here to the functions in `write`. A query passes the
 * access guard, fetches the pool from the schema and turns the stored record or its error into
 * GraphQL output. A subscription has two phases: open_feed settles rights, arguments and the bus
 * synchronously into a shared Feed, then each pull of the stream runs step on that Feed. Whatever
 * goes wrong in the first phase is kept in the Feed and reaches the client as the stream's first
 * event.
 */
#include "fleet/checks/graphql/api.hpp"

#include <memory>
#include <utility>

#include "api_subscriptions.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/checks/checks.hpp"
#include "fleet/checks/defaults.hpp"
#include "fleet/checks/graphql/check.hpp"
#include "fleet/checks/graphql/defaults.hpp"
#include "fleet/checks/graphql/error.hpp"
#include "fleet/checks/graphql/input.hpp"
#include "fleet/checks/graphql/live.hpp"
#include "fleet/checks/graphql/write.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/events/bus.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::checks::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;

// Used both to register the fields and to tell them apart in create_field_stream, so the two
// places cannot disagree.
constexpr std::string_view kHeartbeatAdded = "heartbeatAdded";
constexpr std::string_view kDeviceStatusChanged = "deviceStatusChanged";

// An id that names no check answers null, which the nullable type `Check` allows; a malformed id
// is an error at `id`.
asio::awaitable<Resolved> check_query(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    const json::value* text = ctx.arg("id");
    std::optional<CheckId> id;
    // A missing, non-string or unparsable argument leaves `id` empty, so all three end in the same
    // field error below.
    if (text != nullptr && text->is_string()) {
        if (auto parsed = CheckId::parse(text->get_string())) {
            id = *parsed;
        }
    }
    if (!id) {
        co_return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make("id", "That check id is not valid.")}));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto found = co_await checks::get(pool->get(), *id);
    if (!found) {
        if (found.error().kind == Error::Kind::NotFound) {
            co_return gql::Output(nullptr);
        }
        co_return std::unexpected(error::to_graphql(found.error()));
    }
    co_return check::check_output(std::move(*found));
}

asio::awaitable<Resolved> defaults_query(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // read_defaults takes a connection where checks::get takes the pool, so this resolver acquires
    // one itself and holds it until it returns.
    auto conn = co_await pool->get().acquire();
    if (!conn) {
        co_return std::unexpected(api_errors::internal(std::move(conn.error())));
    }
    auto stored = co_await read_defaults(*conn);
    if (!stored) {
        co_return std::unexpected(error::to_graphql(stored.error()));
    }
    co_return check::defaults_output(*stored);
}

// ------------------------------------------------------------ subscriptions

// One subscription's state, owned by its stream: the refusal to give once,
// or the receiver and what it wants.
struct Feed {
    // Chooses which of the two live calls step waits on; fixed when the feed is opened.
    bool heartbeats = true;  // else device status changes
    // Filled for heartbeat feeds only; step does not pass it on for status changes.
    std::optional<CheckId> check;
    std::optional<DeviceId> device;
    std::optional<gql::Error> refusal;
    // Set on every feed that has no refusal. step dereferences it untested and relies on that.
    std::optional<events::Receiver> receiver;
    bool ended = false;
};

// Takes the feed by value so that the coroutine frame holds it for as long
// as it waits, whatever happens to the stream.
asio::awaitable<gql::SubscriptionStream::Event> step(std::shared_ptr<Feed> feed) {
    // The event is an optional around an expected: nullopt ends the stream, while an expected
    // carries one output or one error.
    if (feed->ended) {
        co_return std::nullopt;
    }
    if (feed->refusal) {
        // Set before the error is moved out, so the next pull ends the stream instead of handing
        // out the moved-from refusal.
        feed->ended = true;
        co_return std::expected<gql::Output, gql::Error>(
            std::unexpected(std::move(*feed->refusal)));
    }
    if (feed->heartbeats) {
        auto event = co_await live::next_heartbeat(*feed->receiver, feed->check, feed->device);
        if (!event) {
            // No event means the source has finished. `ended` has to be set along with the reset,
            // or a later pull would dereference the empty receiver.
            feed->ended = true;
            feed->receiver.reset();
            co_return std::nullopt;
        }
        co_return std::expected<gql::Output, gql::Error>(live::output(std::move(*event)));
    }
    auto event = co_await live::next_status_change(*feed->receiver, feed->device);
    if (!event) {
        feed->ended = true;
        feed->receiver.reset();
        co_return std::nullopt;
    }
    co_return std::expected<gql::Output, gql::Error>(live::output(std::move(*event)));
}

gql::SubscriptionStream stream_of(std::shared_ptr<Feed> feed) {
    // The lambda is an ordinary function that starts a coroutine, not a coroutine itself: one with
    // captures would read them through the closure, which may be gone when it resumes. It runs
    // once per pull, and each step gets its own share of the feed.
    return gql::SubscriptionStream([feed = std::move(feed)]() {
        std::shared_ptr<Feed> held = feed;
        return step(held);
    });
}

// An explicit null counts as absent. The view points into the argument held by the context, so it
// must be parsed before that goes away, as open_feed does at once.
std::optional<std::string_view> text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string());
}

// Rights are judged once, here; the socket's token watch closes the
// connection once the token expires or is revoked.
gql::SubscriptionStream open_feed(const gql::ResolveContext& ctx, bool heartbeats) {
    auto feed = std::make_shared<Feed>();
    feed->heartbeats = heartbeats;
    // Comes before the arguments are parsed, so a caller without rights gets the guard's refusal
    // even when an id is malformed too.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        feed->refusal = std::move(allowed.error());
        return stream_of(std::move(feed));
    }
    // Only `heartbeatAdded` declares `checkId`.
    if (heartbeats) {
        auto check = wanted<CheckId>("checkId", text_arg(ctx, "checkId"));
        if (!check) {
            feed->refusal = std::move(check.error());
            return stream_of(std::move(feed));
        }
        // `*check` is itself an optional: without the argument, wanted succeeds with nullopt and
        // the feed's check stays empty.
        feed->check = *check;
    }
    auto device = wanted<DeviceId>("deviceId", text_arg(ctx, "deviceId"));
    if (!device) {
        feed->refusal = std::move(device.error());
        return stream_of(std::move(feed));
    }
    feed->device = *device;
    auto bus = api_errors::schema_dependency<events::Bus>(ctx);
    if (!bus) {
        feed->refusal = std::move(bus.error());
        return stream_of(std::move(feed));
    }
    // Comes last, so a refused feed never subscribes to the bus.
    feed->receiver.emplace(bus->get().subscribe());
    return stream_of(std::move(feed));
}

gql::Field mutation(std::string name, gql::TypeRef type,
                    std::vector<std::pair<std::string, gql::TypeRef>> args,
                    gql::AsyncResolver resolve, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    // `args` was taken by value, so its strings and types can be moved out. None of the arguments
    // gets a default value.
    for (auto& [arg, arg_type] : args) {
        f.args.push_back({std::move(arg), std::move(arg_type), std::nullopt, {}});
    }
    f.resolve_async = std::move(resolve);
    return f;
}

}  // namespace

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // Registering the device brings `Check` and its types along. Each of the three components does
    // so, so none depends on another having run first.
    devices::graphql::register_device(builder);
    gql::Field one = gql::field("check", "Check");
    one.args = {{"id", "ID!", std::nullopt, {}}};
    one.resolve_async = check_query;
    fields.push_back(std::move(one));
    gql::Field defaults =
        gql::field("checkDefaults", "CheckDefaults!",
                   "What a new check starts with; the client pre-fills the check form from it.");
    defaults.resolve_async = defaults_query;
    fields.push_back(std::move(defaults));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    devices::graphql::register_device(builder);
    input::register_types(builder);
    builder.add(defaults::DefaultsInput::type());
    fields.push_back(
        mutation("createCheck", "Check!", {{"input", "CreateCheckInput!"}}, write::create));
    fields.push_back(mutation(
        "updateCheck", "Check!", {{"id", "ID!"}, {"input", "UpdateCheckInput!"}}, write::update,
        "An HTTP secret left empty keeps the stored one. Sending `config: { push: true }` gives\n"
        "a PUSH check a new token."));
    fields.push_back(mutation("deleteCheck", "ID!", {{"id", "ID!"}}, write::remove));
    fields.push_back(mutation("setCheckDefaults", "CheckDefaults!",
                              {{"input", "CheckDefaultsInput!"}}, write::set_defaults));
    fields.push_back(mutation("setCheckPaused", "Check!", {{"id", "ID!"}, {"paused", "Boolean!"}},
                              write::set_paused));
}

void Subscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    devices::graphql::register_device(builder);
    live::register_types(builder);
    gql::Field status = gql::field(std::string(kDeviceStatusChanged), "DeviceStatusChange!");
    status.args = {{"deviceId", "ID", std::nullopt, {}}};
    // Both fields get the same subscribe function, since create_field_stream tells them apart by
    // name.
    status.subscribe = api_subscriptions::subscribe<Subscription>;
    fields.push_back(std::move(status));
    gql::Field beats = gql::field(std::string(kHeartbeatAdded), "HeartbeatAdded!");
    beats.args = {{"checkId", "ID", std::nullopt, {}}, {"deviceId", "ID", std::nullopt, {}}};
    beats.subscribe = api_subscriptions::subscribe<Subscription>;
    fields.push_back(std::move(beats));
}

std::optional<gql::SubscriptionStream> Subscription::create_field_stream(
    const gql::ResolveContext& context) {
    // The name comes from the field's definition, so an alias in the client's document does not
    // change the match.
    const std::string& name = context.definition().name;
    if (name == kHeartbeatAdded) {
        return open_feed(context, true);
    }
    if (name == kDeviceStatusChanged) {
        return open_feed(context, false);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::checks::graphql
