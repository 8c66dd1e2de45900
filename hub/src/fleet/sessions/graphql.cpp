/*
 * Serves sessions over GraphQL: a paged query, the mutations that start and end a session, and a
 * subscription to changes. The query and mutation resolvers ask the access guard first, then read
 * their arguments, take their dependencies from the context and call the store, start or end code,
 * whose errors pass through to_graphql. Sessions and tickets leave as JSON objects whose keys
 * match the fields declared in register_types, so the two must change together. The subscription
 * keeps its state in a Feed shared between its stream and each running step.
 */
#include "fleet/sessions/graphql.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "clock.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/graphql/standing/loaders.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/graphql/connection_test.hpp"
#include "fleet/sessions/moved.hpp"
#include "fleet/sessions/page.hpp"
#include "fleet/sessions/start.hpp"
#include "graphql/define.hpp"
#include "graphql/subscription.hpp"
#include "paging.hpp"
#include "scalars.hpp"

namespace hub::fleet::sessions::graphql {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::graphql"};

constexpr std::string_view kBadDevice = "That device id is not valid.";
constexpr std::string_view kBadSession = "That session id is not valid.";
// The limits are spelled out in this text, while sessions_args checks against kMaxPageSize; a
// change to one needs the other.
constexpr std::string_view kBadFirst = "Ask for between 1 and 200 sessions per page.";
constexpr std::string_view kUnavailable =
    "The hub cannot start a session now. Try again in a moment.";

// The parent value behind the SessionConnection type. The resolvers of edges and pageInfo read it
// back with parent_as, so the type name given in sessions_field must go with this struct.
struct Connection {
    std::vector<json::value> edges;  // {cursor, node}
    paging::PageEnd page;
};

// An absent argument, a null and a value of another type all give nullopt. The view points into
// the JSON value, so copy the text if it must outlive the arguments.
std::optional<std::string_view> text_arg(const json::value* v) {
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string());
}

// Accepts only a value held as a signed 64-bit integer. A null, a double or a string gives
// nullopt, and the caller's value_or then decides.
std::optional<std::int64_t> int_of(const json::value* v) {
    if (v == nullptr || !v->is_int64()) {
        return std::nullopt;
    }
    return v->get_int64();
}

json::value time_value(const std::optional<StoredTime>& at) {
    if (!at) {
        return nullptr;
    }
    return json::value(scalars::date_time_text(*at));
}

// The cause below a session error: a wait given up as the database client's
// own error (so that the masking of responses tells the request's end from a
// failure by its kind), else the carried error's text.
std::shared_ptr<const api_errors::Fault> source_of(const Error& e) {
    if (e.given_up) {
        return std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(*e.given_up);
    }
    // A null cause ends the chain here, so an error without a source text shows no empty link
    // below it.
    if (e.source.empty()) {
        return nullptr;
    }
    return std::make_shared<const api_errors::detail::Wrapped<std::string>>(e.source);
}

// A session error, kept behind an internal error with its cause below it.
class SessionFault final : public api_errors::Fault {
  public:
    // The source is computed from error_, not from e, which has already been moved from. Members
    // are initialised in the order of their declaration, so error_ must stay declared above
    // source_.
    explicit SessionFault(Error e) : error_(std::move(e)), source_(source_of(error_)) {}
    std::string display() const override { return sessions::display(error_); }
    const api_errors::Fault* cause() const override { return source_.get(); }

  private:
    Error error_;
    std::shared_ptr<const api_errors::Fault> source_;
};

// Fetches a T registered with the schema and returns it by value, so a resolver keeps its own T
// across its awaits. A missing one comes back as the error that the resolver passes on.
template <class T>
api_errors::Result<T> dependency(const gql::ResolveContext& ctx) {
    auto found = api_errors::schema_dependency<T>(ctx);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return found->get();
}

// Reads one page of sessions. The arguments are checked as a whole before the pool is fetched, so
// a bad request never reaches the database.
asio::awaitable<Resolved> sessions_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Three states: unset when the argument is absent or null, else true or false. Reading a
    // missing argument as false would turn an unfiltered request into a filtered one.
    std::optional<bool> live;
    if (const json::value* v = ctx.arg("live"); v != nullptr && v->is_bool()) {
        live = v->get_bool();
    }
    // The schema declares the same default for an omitted argument; this one also covers an
    // explicit null, which would otherwise have no number.
    const std::int64_t first = int_of(ctx.arg("first")).value_or(kDefaultPageSize);
    auto args =
        sessions_args(text_arg(ctx.arg("deviceId")), live, first, text_arg(ctx.arg("after")));
    if (!args) {
        co_return std::unexpected(api_errors::invalid(args.error()));
    }
    auto pool = dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto page = co_await store::page(*pool, *args);
    if (!page) {
        co_return std::unexpected(to_graphql(std::move(page.error())));
    }
    Connection c;
    for (const auto& s : page->sessions) {
        std::string cursor = page::encode_cursor(s.started_at, s.id);
        c.edges.emplace_back(json::object{{"cursor", cursor}, {"node", session_node(s)}});
        // Overwritten on each turn, so it ends as the cursor of the last session: for three
        // sessions, that of the third. The move must follow the edge above, which copies the
        // cursor. An empty page leaves end_cursor as it was constructed.
        c.page.end_cursor = std::move(cursor);
    }
    c.page.has_next_page = page->has_next;
    co_return gql::Output::object(std::move(c), "SessionConnection");
}

// The start's wake provisions: the device found down by its status, read
// once; a status that cannot be read counts as not down.
asio::awaitable<api_errors::Result<start::waking::Waking>> waking_of(const gql::ResolveContext& ctx,
                                                                     DeviceId device,
                                                                     const live::Live& live) {
    auto loader = api_errors::schema_dependency<devices::graphql::standing::loaders::StatusOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    start::waking::Waking out;
    auto status = co_await loader->get().load(device);
    // A failed read is logged and the start goes on, since the status only decides whether the
    // device counts as down. The missing dependencies around it do stop the start.
    if (!status) {
        const std::string id = device.to_string();
        const std::string error = checks::describe(*status.error());
        logger.warn("the device's status could not be read before a session start",
                    {{"device", id}, {"error", error}});
    } else {
        // A read that succeeds without a value is taken as Unknown, so only an explicit Down sets
        // device_down.
        out.device_down = status->value_or(status::Status::Unknown) == status::Status::Down;
    }
    auto vault = dependency<std::shared_ptr<const credentials::vault::Vault>>(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto bus = dependency<events::Bus>(ctx);
    if (!bus) {
        co_return std::unexpected(std::move(bus.error()));
    }
    out.vault = *vault;
    out.policy = live.policy();
    out.bus = *bus;
    co_return out;
}

// Starts a session in a fixed order: access, input, dependencies, the check for a moved
// credential, the wake provisions, and the start itself last. A failure at any earlier step
// returns before start::start is called, so no ticket exists by then.
asio::awaitable<Resolved> start_session_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    const json::value* input = ctx.arg("input");
    // The schema declares the input as a required object, so arriving here without one is reported
    // as an internal error and not as the client's mistake.
    if (input == nullptr || !input->is_object()) {
        co_return std::unexpected(api_errors::internal(std::string("startSession without input")));
    }
    const json::object& in = input->get_object();
    start::StartRequest request;
    auto device = DeviceId::parse(text_arg(in.if_contains("deviceId")).value_or(""));
    if (!device) {
        co_return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make("deviceId", kBadDevice)}));
    }
    request.device = *device;
    // A protocol that is absent or not recognised falls back to SSH. The schema requires the field
    // and limits it to the Protocol enum, so a new enum value must also be known to
    // protocol_from_graphql, or it would start as SSH.
    request.protocol = protocol_from_graphql(text_arg(in.if_contains("protocol")).value_or(""))
                           .value_or(Protocol::Ssh);
    if (const json::value* d = in.if_contains("display"); d != nullptr && d->is_object()) {
        const json::object& display = d->get_object();
        request.display.width_px = int_of(display.if_contains("widthPx")).value_or(0);
        request.display.height_px = int_of(display.if_contains("heightPx")).value_or(0);
        // The same 96 is the default of dpi in DisplayInput; here it also covers an explicit null.
        // Width and height have no such default and read as 0 when they are not integers.
        request.display.dpi = int_of(display.if_contains("dpi")).value_or(96);
        if (auto tz = text_arg(display.if_contains("timezone"))) {
            request.display.timezone = std::string(*tz);
        }
    }

    auto pool = dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto clock = dependency<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    auto vault = dependency<std::shared_ptr<const credentials::vault::Vault>>(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto bus = dependency<events::Bus>(ctx);
    if (!bus) {
        co_return std::unexpected(std::move(bus.error()));
    }
    auto op = dependency<events::Operator>(ctx);
    if (!op) {
        co_return std::unexpected(std::move(op.error()));
    }
    auto live = dependency<live::Live>(ctx);
    if (!live) {
        co_return std::unexpected(std::move(live.error()));
    }
    // This reading of the clock serves only the check below. The start is given the clock itself,
    // not this instant.
    const Instant now = (*clock)->now();
    // Runs before the status is read and before the start, so a refusal here ends the request with
    // nothing started. It takes the kind of actor along with the device and protocol.
    auto allowed = co_await start::moved::refuse_moved(*pool, **vault, *bus, now, request.device,
                                                       request.protocol, op->actor.kind);
    if (!allowed) {
        co_return std::unexpected(to_graphql(std::move(allowed.error())));
    }
    auto waking = co_await waking_of(ctx, request.device, *live);
    if (!waking) {
        co_return std::unexpected(std::move(waking.error()));
    }
    // The wake provisions travel inside the request, so they must be in place before it is handed
    // to start::start.
    request.waking = std::move(*waking);
    auto client = dependency<events::ClientAddr>(ctx);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    auto ticket = co_await start::start(request, *pool, *clock, *live, *op, client->address);
    if (!ticket) {
        co_return std::unexpected(to_graphql(std::move(ticket.error())));
    }
    // The node takes its own copy of the token, so it has to be built before the next line wipes
    // the ticket's copy. In the other order the client would get a wiped token.
    json::value node(ticket_node(*ticket));
    credentials::secret::wipe_buffer(ticket->token);
    co_return gql::Output(std::move(node));
}

}  // namespace

// Reads a session id from the named argument. A GraphQL ID may arrive as a string or an integer,
// so 42 is turned into the text "42" and parsed like any other; a value of another kind is parsed
// as empty text. The error carries the caller's argument name, so it points at the right field.
api_errors::Result<SessionId> session_id_arg(const gql::ResolveContext& ctx,
                                             std::string_view name) {
    std::string text;
    if (const json::value* v = ctx.arg(name); v != nullptr) {
        if (v->is_string()) {
            text = std::string(v->get_string());
        } else if (v->is_int64()) {
            text = std::to_string(v->get_int64());
        }
    }
    auto id = SessionId::parse(text);
    if (!id) {
        return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make(name, kBadSession)}));
    }
    return *id;
}

namespace {

// Ends one session on behalf of the caller. The id is parsed before the actor and the other
// dependencies are gathered, so a malformed id is answered without touching the database.
asio::awaitable<Resolved> end_session_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = session_id_arg(ctx, "id");
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto by = actor(ctx);
    if (!by) {
        co_return std::unexpected(std::move(by.error()));
    }
    auto pool = dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto live = dependency<live::Live>(ctx);
    if (!live) {
        co_return std::unexpected(std::move(live.error()));
    }
    // Kept in the coroutine's frame so that it stays alive while end_session runs. It holds the
    // instant at which actor read the clock.
    const live::ActingOperator acting = std::move(*by);
    auto ended = co_await end::end_session(*pool, *live, *id, acting);
    if (!ended) {
        co_return std::unexpected(to_graphql(std::move(ended.error())));
    }
    // The answer is built from the session that end_session returned, not from a second read.
    co_return gql::Output(json::value(session_node(*ended)));
}

// One running feed, owned by its stream.
struct Feed {
    // When set, the stream delivers this error as its first event and then ends; the receiver is
    // empty in that case.
    std::optional<gql::Error> refusal;
    // Filled by session_changed when the feed is admitted, and dropped again once the broadcast
    // closes.
    std::optional<runtime::BroadcastReceiver<SessionChange>> receiver;
    // Once true it stays true, and each later step returns the end of the stream without touching
    // the receiver.
    bool ended = false;
};

// Produces the next event of a feed: an error once if the feed was refused, else the next change,
// else nullopt for the end. The pointer is taken by value, so the coroutine's frame keeps the feed
// alive even if the stream is dropped while a step waits.
asio::awaitable<gql::SubscriptionStream::Event> step(std::shared_ptr<Feed> feed) {
    if (feed->ended) {
        co_return std::nullopt;
    }
    if (feed->refusal) {
        // Set before the error is returned, since the refusal has been moved from and must not be
        // sent twice.
        feed->ended = true;
        co_return std::expected<gql::Output, gql::Error>(
            std::unexpected(std::move(*feed->refusal)));
    }
    for (;;) {
        auto got = co_await feed->receiver->recv();
        if (got) {
            // The key must match the one field of SessionChange.
            json::object item{{"session", session_node(got->session)}};
            co_return std::expected<gql::Output, gql::Error>(gql::Output(json::value(item)));
        }
        // Closed is the only receive error that ends the feed; any other one goes round the loop
        // again.
        if (std::holds_alternative<runtime::Closed>(got.error())) {
            feed->ended = true;
            feed->receiver.reset();
            co_return std::nullopt;
        }
        // Fell behind: go on with the oldest change still held.
    }
}

gql::SubscriptionStream stream_of(std::shared_ptr<Feed> feed) {
    return gql::SubscriptionStream([feed = std::move(feed)]() {
        // The stream calls this lambda once for each event, so it passes on a copy of the pointer
        // and keeps its own for the next call. Moving the captured one out would leave the second
        // step without a feed.
        std::shared_ptr<Feed> held = feed;
        return step(held);
    });
}

// Opens a feed. A denied access or a missing dependency is stored in the feed and not returned as
// unexpected, so the client still gets a stream, with the error as its first and last event.
asio::awaitable<std::expected<gql::SubscriptionStream, gql::Error>> session_changed(
    const gql::ResolveContext& ctx) {
    auto feed = std::make_shared<Feed>();
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        feed->refusal = std::move(allowed.error());
        co_return stream_of(std::move(feed));
    }
    auto live = dependency<live::Live>(ctx);
    if (!live) {
        feed->refusal = std::move(live.error());
        co_return stream_of(std::move(feed));
    }
    // Subscribed here and not in the first step, so the feed's place in the broadcast is taken
    // before the stream is handed back.
    feed->receiver.emplace(live->subscribe());
    co_return stream_of(std::move(feed));
}

// Lists the enum from all_end_reasons, with the names from graphql_name. The same function names
// the reason in session_node, so what is declared and what is sent cannot drift apart. Reasons
// other than the two below get an empty description.
std::vector<gql::EnumValue> reason_values() {
    std::vector<gql::EnumValue> out;
    for (EndReason r : all_end_reasons) {
        std::string description;
        if (r == EndReason::ProtocolError) {
            description = "The client sent an instruction that does not decode.";
        } else if (r == EndReason::ServerCertificateMismatch) {
            description = "The RDP certificate differs from the accepted one.";
        }
        out.push_back(gql::EnumValue{std::string(graphql_name(r)), description, std::nullopt});
    }
    return out;
}

// Every component of sessions registers these: they keep one origin.
void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<Session>(std::move(type)));
}

}  // namespace

// Declares the types that the sessions fields use. The query, mutation and subscription components
// each call it, so whatever is added here must bear being registered more than once; the add
// helper takes care of that for the types of this namespace.
void register_types(gql::SchemaBuilder& builder) {
    builder.add(scalars::ip_addr_type());
    gql::TypeRef page_info = paging::register_page_end(builder);
    // One Protocol enum for the sessions and the connection test.
    connection_test::register_protocol(builder);
    add(builder,
        gql::enum_type("SessionEndReason", "Why a session ended, stored as `lower_snake` text.",
                       reason_values()));
    // The fields set no resolver of their own; session_node builds an object with the same nine
    // keys. A field added here needs its key there, and a nullable one, such as endedAt, is
    // written as null.
    add(builder,
        gql::object_type(
            "Session", {},
            {gql::field("id", "ID!"), gql::field("deviceId", "ID"),
             gql::field("deviceName", "String!",
                        "The device's name when the session started; kept after the device is "
                        "deleted."),
             gql::field("protocol", "Protocol!"), gql::field("operatorName", "String!"),
             gql::field("startedAt", "DateTime!"), gql::field("endedAt", "DateTime"),
             gql::field("endReason", "SessionEndReason"),
             gql::field("clientAddr", "IpAddr!",
                        "The address of the computer that started the session.")}));
    add(builder,
        gql::object_type(
            "SessionChange",
            "A session's start or end, published once committed. A session ended before its start "
            "was\npublished (by `endSession` right after the commit, or by a shutdown racing it) "
            "shows as an\nend with no start.",
            {gql::field("session", "Session!",
                        "The session as the change left it: live after a start, ended after an "
                        "end.")}));
    add(builder,
        gql::object_type(
            "SessionTicket", {},
            {gql::field("sessionId", "ID!"),
             gql::field("token", "String!", "Shown once; the hub keeps only its hash."),
             gql::field("tunnelPath", "String!",
                        "The protocol's tunnel: `/terminal` for SSH, `/tunnel` for RDP and VNC, or "
                        "`/files`."),
             gql::field("expiresAt", "DateTime!"),
             gql::field("wakeSent", "Boolean!",
                        "Whether `startSession` sent a Wake-on-LAN packet first; the opening then "
                        "waits up to 120 seconds instead of 8.")}));
    add(builder,
        gql::object_type("SessionEdge", {},
                         {gql::field("cursor", "String!"), gql::field("node", "Session!")}));
    gql::Field edges = gql::field("edges", "[SessionEdge!]!");
    // Needs a resolver because the parent is a Connection struct and not a JSON object with an
    // edges key. The outputs refer to the elements of its vector, so the vector must stay
    // unchanged while the answer is built.
    edges.resolve = [](const gql::ResolveContext& c) -> Resolved {
        std::vector<gql::Output> items;
        for (const auto& e : c.parent_as<Connection>()->edges) {
            items.push_back(gql::Output::borrow(e));
        }
        return gql::Output::list(std::move(items));
    };
    gql::Field info = gql::field("pageInfo", page_info);
    info.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return paging::output(c.parent_as<Connection>()->page);
    };
    add(builder, gql::object_type("SessionConnection", {}, {std::move(edges), std::move(info)}));
    // Width and height are required, while dpi and timezone may be left out. A new input value has
    // an effect only once start_session_field copies it into the request.
    add(builder, gql::input_type("DisplayInput", "Only these values come from the client.",
                                 {{"widthPx", "Int!", std::nullopt, {}},
                                  {"heightPx", "Int!", std::nullopt, {}},
                                  {"dpi", "Int", json::value(96), {}},
                                  {"timezone", "String", std::nullopt, {}}}));
    add(builder, gql::input_type("StartSessionInput", {},
                                 {{"deviceId", "ID!", std::nullopt, {}},
                                  {"protocol", "Protocol!", std::nullopt, {}},
                                  {"display", "DisplayInput!", std::nullopt, {}}}));
}

// Maps the kind of a session error to what the client is told. The error is taken by value so that
// the default branch can move it whole into the fault.
api_errors::ApiError to_graphql(Error error) {
    switch (error.kind) {
        case Error::Kind::NotFound:
            return api_errors::coded(
                "No such " + display(error.missing.value_or(Missing{SessionId{}})) + ".",
                api_errors::ErrorCode::NotFound);
        case Error::Kind::Validation:
            return api_errors::invalid(error.fields);
        case Error::Kind::Conflict:
            return api_errors::coded(display(error.conflict.value_or(Conflict{})),
                                     api_errors::ErrorCode::Conflict);
        case Error::Kind::Unavailable:
            return api_errors::coded(kUnavailable, api_errors::ErrorCode::Unavailable);
        // The remaining kinds become internal errors. The SessionFault keeps the full error and
        // its cause below, so the detail stays available on the hub's side of the answer.
        default:
            return api_errors::internal(SessionFault(std::move(error)));
    }
}

// Gathers who acts, when and from where into one value. The clock is read once here, so everything
// that uses the result shares the same instant.
api_errors::Result<live::ActingOperator> actor(const gql::ResolveContext& ctx) {
    auto op = dependency<events::Operator>(ctx);
    if (!op) {
        return std::unexpected(std::move(op.error()));
    }
    auto client = dependency<events::ClientAddr>(ctx);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto clock = dependency<clock::SharedClock>(ctx);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    // The dependency can be registered and still hold no clock, and the call to now() below would
    // then go through a null pointer.
    if (!*clock) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the clock is empty")));
    }
    return live::ActingOperator{*op, (*clock)->now(), client->address};
}

// Checks the query's arguments and gathers all the problems before it answers. With first at 0 and
// a malformed device id, the client gets both errors at once and not one per attempt.
std::expected<store::PageArgs, std::vector<api_errors::FieldError>> sessions_args(
    std::optional<std::string_view> device_id, std::optional<bool> live, std::int64_t first,
    std::optional<std::string_view> after) {
    std::vector<api_errors::FieldError> problems;
    store::PageArgs args;
    args.live = live;
    if (device_id) {
        if (auto id = DeviceId::parse(*device_id)) {
            args.device = *id;
        } else {
            problems.push_back(api_errors::FieldError::make("deviceId", kBadDevice));
        }
    }
    // The range is checked on the 64-bit value, before the cast. Cast first, 4294967297 would wrap
    // to 1 and pass as a valid page size.
    if (first < 1 || first > kMaxPageSize) {
        problems.push_back(api_errors::FieldError::make("first", kBadFirst));
    } else {
        args.first = static_cast<std::uint32_t>(first);
    }
    if (after) {
        auto position = page::decode_cursor(*after);
        if (position) {
            args.after = *position;
        } else {
            // The cursor decoder supplies its own field error, so it joins the list as it is.
            problems.push_back(std::move(position.error()));
        }
    }
    // On any problem the partly filled args are dropped, so a caller never sees a page request
    // with a bad filter silently left out.
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return args;
}

json::object session_node(const Session& s) {
    json::object o;
    o["id"] = s.id.to_string();
    // A session may have no device id any more, while the name beside it is always written; that
    // is why deviceId is nullable in the schema and deviceName is not.
    o["deviceId"] = s.device_id ? json::value(s.device_id->to_string()) : json::value(nullptr);
    o["deviceName"] = s.device_name;
    o["protocol"] = graphql_name(s.protocol);
    o["operatorName"] = s.operator_name;
    o["startedAt"] = scalars::date_time_text(s.started_at);
    o["endedAt"] = time_value(s.ended_at);
    o["endReason"] = s.end_reason ? json::value(graphql_name(*s.end_reason)) : json::value(nullptr);
    o["clientAddr"] = s.client_addr.to_string();
    return o;
}

json::object ticket_node(const tickets::Ticket& t) {
    // On memory zeroed when freed: the engine drops the answer at its own time.
    json::object o(credentials::secret::wiped_storage());
    o["sessionId"] = t.session_id.to_string();
    // A second copy of the token; the caller still holds the one in its ticket and has to wipe it.
    o["token"] = t.token;
    o["tunnelPath"] = t.tunnel_path;
    o["expiresAt"] = scalars::date_time_text(t.expires_at);
    o["wakeSent"] = t.wake_sent;
    return o;
}

// Adds the sessions field to the query type. The types are registered first, as the field refers
// to SessionConnection by name.
void SessionsQuery::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field sessions =
        gql::field("sessions", "SessionConnection!", "Sessions newest first, live and ended.");
    sessions.args = {{"deviceId", "ID", std::nullopt, {}},
                     {"live", "Boolean", std::nullopt, {}},
                     {"first", "Int", json::value(kDefaultPageSize), {}},
                     {"after", "String", std::nullopt, {}}};
    sessions.resolve_async = sessions_field;
    fields.push_back(std::move(sessions));
}

// Adds startSession and endSession, then lets the connection test add its own fields to the same
// list. Both resolvers are coroutines and so go into resolve_async.
void SessionsMutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field start = gql::field(
        "startSession", "SessionTicket!",
        "Starts a session and returns its single-use tunnel ticket. A stored credential that was\n"
        "entered for another host than the device's host refuses the start.");
    start.args = {{"input", "StartSessionInput!", std::nullopt, {}}};
    start.resolve_async = start_session_field;
    fields.push_back(std::move(start));

    gql::Field end = gql::field(
        "endSession", "Session!",
        "Ends a session with `OPERATOR`, live or pending; an ended one is returned unchanged.");
    end.args = {{"id", "ID!", std::nullopt, {}}};
    end.resolve_async = end_session_field;
    fields.push_back(std::move(end));
    connection_test::component(builder, fields);
}

// Adds sessionChanged to the subscription type. It is wired through subscribe, which returns a
// stream, and not through a resolver that returns one value.
void SessionsSubscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field changed =
        gql::field("sessionChanged", "SessionChange!",
                   "Every start and end of a session, from every client, once it is committed.");
    changed.subscribe = session_changed;
    fields.push_back(std::move(changed));
}

}  // namespace hub::fleet::sessions::graphql
