/*
 * Serves the link's GraphQL fields, a device listing, invite creation and device revocation, by
 * asking the link agent through its control client. Each resolver gets that client only after the
 * access guard has let the caller in. The two mutations then check their argument, gather a pool
 * and a trail, and run the change as a separate task that asks the agent and records the result.
 * Client failures become API errors in one function, which also logs the transport faults. The
 * component functions at the end register the types and bind the resolvers to their fields.
 */
#include "fleet/link/graphql.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/link/graphql/change.hpp"
#include "graphql/define.hpp"
#include "http/added_headers.hpp"
#include "runtime/task.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::link::graphql {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;
using K = Error::Kind;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::link::graphql"};

// The first three limits go to `text::clean` for texts the agent reports; the last two bound a
// caller's arguments, counted in characters and not in bytes.
constexpr std::size_t kFingerprintLimit = 16;
constexpr std::size_t kNameLimit = 64;
constexpr std::size_t kRelayLimit = 253;
constexpr std::size_t kLongestName = 64;
constexpr std::size_t kLongestKey = 256;

// A failed call behind an internal error.
class LinkFault final : public api_errors::Fault {
  public:
    // Copying the error is enough: a reason in it points to static text.
    explicit LinkFault(Error error) : error_(error) {}
    std::string display() const override { return link::display(error_); }

  private:
    Error error_;
};

// Characters of a text that is valid UTF-8: its bytes that start one.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx and add nothing, so U+00E9, stored as C3 A9,
        // counts as 1.
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// U+0000-U+001F and U+007F are single bytes; U+0080-U+009F are C2 80-9F.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        // In valid UTF-8 the byte C2 only ever starts a character, so the pair can be judged
        // alone: C2 85 (U+0085) is a control character, C2 A9 (U+00A9) is not. The bound keeps a
        // C2 in last place from reading past the end.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

// The words must match the `LinkPath` values registered in `Query::component`. A value outside the
// enum reads as no path.
std::string_view path_name(model::LinkPath p) {
    switch (p) {
        case model::LinkPath::Direct:
            return "DIRECT";
        case model::LinkPath::Relayed:
            return "RELAYED";
        case model::LinkPath::None:
            return "NONE";
    }
    return "NONE";
}

// Words for the log's `fault` entry. `Off` and `Refused` would also give "not_running", but
// `to_graphql` asks only for the five transport kinds.
std::string_view fault_word(K kind) {
    switch (kind) {
        case K::Exposed:
            return "exposed";
        case K::TimedOut:
            return "timed_out";
        case K::Connection:
            return "connection";
        case K::Unreadable:
            return "unreadable";
        default:
            return "not_running";
    }
}

// Used both for the hub's own check and for the agent's refusal, so the caller sees the same field
// error from either.
api_errors::ApiError name_invalid() {
    return api_errors::invalid({api_errors::FieldError::make("name", kNameSentence)});
}

api_errors::ApiError key_invalid() {
    return api_errors::invalid({api_errors::FieldError::make("key", kKeySentence)});
}

// The argument as the caller sent it; the engine has checked its type.
std::optional<std::string> text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    // `get_string` requires a string value, so an absent argument and a value of another type are
    // sorted out first.
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// The shared guard, a mutation's operator-only rule (by its field name),
// then the control client: the checks every link field opens with.
api_errors::Result<socket::Control> admitted(const gql::ResolveContext& ctx,
                                             std::optional<std::string_view> operator_field) {
    // The order counts: a caller the guard turns away gets that refusal before `control_of` can
    // tell that the link is off.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(allowed.error());
    }
    // `linkDevices` passes no field name and skips this rule; the two mutations pass their own.
    if (operator_field) {
        if (auto who = access::guard::operator_only(ctx, *operator_field); !who) {
            return std::unexpected(std::move(who.error()));
        }
    }
    return control_of(ctx);
}

// What records a change: the pool and the request's trail.
struct Recorder {
    pg::Pool pool;
    events::Trail trail;
};

// Both mutations call this before their change starts, so a missing pool, operator or clock fails
// the request while the agent has not yet been asked to change anything. The trail also takes its
// time here, so the rows carry the instant just before the change.
api_errors::Result<Recorder> recorder(const gql::ResolveContext& ctx) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        return std::unexpected(std::move(trail.error()));
    }
    return Recorder{pool->get(), std::move(*trail)};
}

// Runs one change as its own task, so that once the agent is asked the
// change is recorded or withdrawn even when the request is gone, and waits
// for it: its record, or the operator's error (a refusal blamed on `field`).
template <class T>
asio::awaitable<std::expected<T, api_errors::ApiError>> carried(socket::Control control,
                                                                change::Ask<T> ask,
                                                                Recorder recorder,
                                                                std::string_view field,
                                                                std::string_view lost) {
    auto ex = co_await asio::this_coro::executor;
    // The client, the question, the pool and the trail are handed over by move, since the
    // request's own frame may be gone while the task still works.
    auto running = change::run(std::move(control), std::move(ask), std::move(recorder.pool),
                               std::move(recorder.trail));
    auto task = runtime::spawn(ex, std::move(running));
    auto joined = co_await task.join();
    // No joined value means the task ended without an outcome; `lost` then words the internal
    // error.
    if (!joined) {
        co_return std::unexpected(api_errors::internal(lost));
    }
    // Holds a link failure, an unrecorded change or the record. The two failures are taken out
    // first, because `std::get` throws when another alternative is held.
    auto& outcome = *joined;
    if (auto* failed = std::get_if<Error>(&outcome)) {
        co_return std::unexpected(to_graphql(*failed, field));
    }
    // An internal error again, but stating the sentence that came with the outcome, with the cause
    // passed along.
    if (auto* unrecorded = std::get_if<change::Unrecorded>(&outcome)) {
        co_return std::unexpected(
            api_errors::internal_stating(unrecorded->sentence, std::move(unrecorded->why)));
    }
    co_return std::move(std::get<T>(outcome));
}

asio::awaitable<Resolved> link_devices(const gql::ResolveContext& ctx) {
    auto control = admitted(ctx, std::nullopt);
    if (!control) {
        co_return std::unexpected(std::move(control.error()));
    }
    auto listing = control->call<std::vector<model::ListedDevice>>(wire::Request::devices_list());
    auto listed = co_await std::move(listing);
    if (!listed) {
        // No field is named, as the query has no argument to blame: a bad-request refusal becomes
        // an internal error here.
        co_return std::unexpected(to_graphql(listed.error()));
    }
    std::vector<gql::Output> items;
    items.reserve(listed->size());
    // Items keep the order received, which the field's description promises. With no devices the
    // answer is an empty list, not null.
    for (const model::ListedDevice& d : *listed) {
        items.emplace_back(device_value(d));
    }
    co_return gql::Output::list(std::move(items));
}

// `LinkInvite.startedBy`: what the hub's settings say started it.
json::value started_by_value(const gql::ResolveContext& ctx) {
    auto config = api_errors::schema_dependency<std::shared_ptr<const config::Config>>(ctx);
    // A missing config, a null one and an unset starter all give null. By now the invite has been
    // made and recorded, so a lookup for a mere hint must not fail the answer that carries it.
    if (!config || !config->get() || !config->get()->started_by) {
        return nullptr;
    }
    // These words must match the `HubStart` values registered in `Mutation::component`.
    switch (*config->get()->started_by) {
        case config::StartedBy::LocalHub:
            return "LOCAL_HUB";
        case config::StartedBy::MakeRun:
            return "MAKE_RUN";
    }
    return nullptr;
}

// `LinkInvite.relayCommand`: what its starter says to type for another relay.
json::value relay_command_value(const gql::ResolveContext& ctx) {
    auto config = api_errors::schema_dependency<std::shared_ptr<const config::Config>>(ctx);
    // As lenient as the starter's lookup, for the same reason.
    if (!config || !config->get() || !config->get()->relay_command) {
        return nullptr;
    }
    return json::string(*config->get()->relay_command);
}

asio::awaitable<Resolved> create_link_invite(const gql::ResolveContext& ctx) {
    auto name = text_arg(ctx, "name");
    // The schema demands a string, so only an argument the engine should have stopped ends here,
    // hence an internal error and not a field error. Length and characters are judged after
    // admission.
    if (!name) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the name of createLinkInvite cannot be read")));
    }
    auto control = admitted(ctx, "createLinkInvite");
    if (!control) {
        co_return std::unexpected(std::move(control.error()));
    }
    if (!name_allowed(*name)) {
        co_return std::unexpected(name_invalid());
    }
    // Set before anything can fail: the answer may carry the invite.
    if (const auto* headers = ctx.data<http::AddedHeaders>()) {
        headers->add("cache-control", "no-store");
    }
    auto records = recorder(ctx);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    // The field "name" lets a name that passes the hub's check but not the agent's still come back
    // as an error on that argument.
    auto carrying = carried(std::move(*control), change::invite(*name), std::move(*records), "name",
                            "the link invite's task ended early");
    auto outcome = co_await std::move(carrying);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    model::MadeInvite& made = *outcome;
    // On memory zeroed when freed: the engine drops the answer at its own time.
    json::object answer(credentials::secret::wiped_storage());
    // The string names the wiping storage itself, because a `json::string` made without one takes
    // its memory from the default resource, which does not zero it.
    answer["invite"] = json::string(made.invite.text(), credentials::secret::wiped_storage());
    answer["expiresAt"] = scalars::date_time_text(made.expires);
    answer["startedBy"] = started_by_value(ctx);
    answer["relayCommand"] = relay_command_value(ctx);
    // Wiped only now, after its text has been copied into the answer; any earlier and the caller
    // would not get the invite.
    made.invite.wipe();
    // The move hands the object over together with its storage, without another copy of the
    // invite.
    co_return gql::Output(json::value(std::move(answer)));
}

asio::awaitable<Resolved> revoke_link_device(const gql::ResolveContext& ctx) {
    auto key = text_arg(ctx, "key");
    if (!key) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the key of revokeLinkDevice cannot be read")));
    }
    auto control = admitted(ctx, "revokeLinkDevice");
    if (!control) {
        co_return std::unexpected(std::move(control.error()));
    }
    if (!key_allowed(*key)) {
        co_return std::unexpected(key_invalid());
    }
    // The list is read first because the revocation takes the whole device entry and not just its
    // key. A key that is not listed ends here without a change being started.
    auto listing = control->call<std::vector<model::ListedDevice>>(wire::Request::devices_list());
    auto listed = co_await std::move(listing);
    if (!listed) {
        co_return std::unexpected(to_graphql(listed.error()));
    }
    std::optional<model::ListedDevice> found;
    for (model::ListedDevice& d : *listed) {
        // The key must match exactly. The entry is moved out of the listing, which is not used
        // again after the loop.
        if (d.key == *key) {
            found = std::move(d);
            break;
        }
    }
    if (!found) {
        // The hub builds this refusal itself, so an unlisted key and a device the agent reports as
        // unknown give the same NotFound answer.
        co_return std::unexpected(to_graphql(Error::refused(model::Refusal::DeviceUnknown)));
    }
    auto records = recorder(ctx);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    auto carrying = carried(std::move(*control), change::revocation(std::move(*found)),
                            std::move(*records), "key", "the link revocation's task ended early");
    auto outcome = co_await std::move(carrying);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    co_return gql::Output(clamped(outcome->streams_closed));
}

}  // namespace

// Counts characters, so 64 times U+00E9 passes although it takes 128 bytes; 65 letters, an empty
// name or a name with a tab fail.
bool name_allowed(std::string_view name) {
    const std::size_t n = characters(name);
    return n >= 1 && n <= kLongestName && !has_control(name);
}

// Only the length is checked, 1 to 256 characters. The key's form needs no test here, because a
// revocation goes on only when the key equals a listed one.
bool key_allowed(std::string_view key) {
    const std::size_t n = characters(key);
    return n >= 1 && n <= kLongestKey;
}

std::optional<model::Instant> shown_expiry(model::Instant expires) {
    // A default-made instant, or one before it, counts as no time given, so the field shows null
    // and not a meaningless date.
    if (expires <= model::Instant{}) {
        return std::nullopt;
    }
    return expires;
}

// GraphQL's Int is a signed 32-bit number, so counts are held to its range: 3000000000 becomes
// 2147483647, -1 becomes 0 and 12 stays 12.
std::int32_t clamped(std::int64_t n) {
    if (n < 0) {
        return 0;
    }
    if (n > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(n);
}

json::value device_value(const model::ListedDevice& d) {
    json::object o;
    // The key goes out unaltered, because `revokeLinkDevice` compares what the caller sends back
    // with the listed key. The fingerprint, name and relay are only shown, so they pass through
    // `text::clean`.
    o["key"] = d.key;
    o["fingerprint"] = text::clean(d.fingerprint, kFingerprintLimit);
    o["name"] = text::clean(d.name, kNameLimit);
    o["address"] = scalars::print_ip(d.address);
    o["path"] = path_name(d.path);
    if (d.relay) {
        o["relay"] = text::clean(*d.relay, kRelayLimit);
    } else {
        o["relay"] = nullptr;
    }
    if (auto at = shown_expiry(d.expires)) {
        o["expiresAt"] = scalars::date_time_text(*at);
    } else {
        o["expiresAt"] = nullptr;
    }
    o["streams"] = clamped(d.streams);
    return o;
}

// Works in two stages: kinds without an answer from the agent return from the first switch, and a
// refusal goes on to the second, which judges its reason. `field` is the argument to blame, if the
// caller has one.
api_errors::ApiError to_graphql(const Error& error, std::optional<std::string_view> field) {
    using api_errors::ErrorCode;
    switch (error.kind) {
        case K::Off:
            // A hub without a control socket is a matter of its settings, so this is answered
            // without a warning in the log.
            return api_errors::coded(kOffSentence, ErrorCode::Unavailable);
        case K::Exposed:
        case K::NotRunning:
        case K::TimedOut:
        case K::Connection:
        case K::Unreadable: {
            // Only an exposed socket has a reason, so `rule` is empty for the other four kinds.
            // The reason goes to the log, while the caller gets one of two fixed sentences.
            const std::string_view rule = error.kind == K::Exposed ? error.reason : "";
            logger.warn("link control call failed",
                        {{"fault", fault_word(error.kind)}, {"rule", rule}});
            return api_errors::coded(
                error.kind == K::Exposed ? kExposedSentence : kNotRunningSentence,
                ErrorCode::Unavailable);
        }
        case K::Refused:
            break;
    }
    switch (error.refusal) {
        case model::Refusal::DeviceUnknown:
            return api_errors::coded(kUnknownSentence, ErrorCode::NotFound);
        case model::Refusal::BadName:
        case model::Refusal::BadRequest:
            if (field) {
                // The choice is two-way because the mutations pass only "name" or "key"; any other
                // field would be reported as the key.
                return *field == "name" ? name_invalid() : key_invalid();
            }
            break;
        case model::Refusal::Other:
            break;
    }
    // Reached by `Other`, and by a bad-name or bad-request refusal with no field to blame. The
    // fault carries the error's display text.
    return api_errors::internal(LinkFault(error));
}

api_errors::Result<socket::Control> control_of(const gql::ResolveContext& ctx) {
    auto config = api_errors::schema_dependency<std::shared_ptr<const config::Config>>(ctx);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    const auto& shared = config->get();
    // A null config, an unset socket path and an empty one all count as the link being off. A
    // config that was never registered is a different failure and returns its dependency error
    // above.
    if (!shared || !shared->link_control || shared->link_control->empty()) {
        return std::unexpected(to_graphql(Error::of(K::Off)));
    }
    return socket::Control::of(*shared->link_control);
}

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    builder.add(scalars::ip_addr_type());
    builder.add(gql::enum_type(
        "LinkPath", "How a device of the link reaches the hub now.",
        {{"DIRECT", {}, {}}, {"RELAYED", {}, {}}, {"NONE", "No packet has crossed yet.", {}}}));
    // The field names must match the members `device_value` writes. `relay` and `expiresAt` are
    // nullable because it sets them to null when the agent gives none.
    builder.add(gql::object_type(
        "LinkDevice", {},
        {gql::field("key", "String!", "The device's public key, as `revokeLinkDevice` takes it."),
         gql::field("fingerprint", "String!",
                    "The short form of the key that `pelko-link join` prints on the device."),
         gql::field("name", "String!"),
         gql::field("address", "IpAddr!",
                    "The device's link address: the client address the hub records for it."),
         gql::field("path", "LinkPath!"),
         gql::field("relay", "String", "The relay's name when the path is `RELAYED`."),
         gql::field("expiresAt", "DateTime",
                    "When the device's key stops being permitted; null when the link gives no "
                    "time."),
         gql::field("streams", "Int!", "The streams open now.")}));

    gql::Field devices = gql::field("linkDevices", "[LinkDevice!]!",
                                    "The devices the link permits, in the link's order.");
    devices.resolve_async = link_devices;
    fields.push_back(std::move(devices));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    builder.add(gql::enum_type("HubStart", "The program that started the hub.",
                               {{"LOCAL_HUB", "pelko-local-hub, as the user's own hub.", {}},
                                {"MAKE_RUN", "make run, from a checkout.", {}}}));
    // `invite` and `expiresAt` can be non-null since a successful `create_link_invite` sets both;
    // the other two come from lookups that may give null.
    builder.add(gql::object_type(
        "LinkInvite", {},
        {gql::field("invite", "String!",
                    "Shown once; it works once and expires. The hub keeps no copy."),
         gql::field("expiresAt", "DateTime!"),
         gql::field("startedBy", "HubStart",
                    "What started the hub, which decides how its link is given another relay; "
                    "null when it was started some other way."),
         gql::field("relayCommand", "String",
                    "The command that gives the hub's link a relay other computers reach, as "
                    "typed on the hub's computer, with HOST:PORT standing for that relay; null "
                    "when what started the hub names none.")}));

    gql::Field invite =
        gql::field("createLinkInvite", "LinkInvite!",
                   "An invite for a new device named `name`. Login or browser token only.");
    // Non-null, so the engine rejects a call without a name before the resolver runs.
    invite.args = {{"name", "String!", std::nullopt, {}}};
    invite.resolve_async = create_link_invite;
    fields.push_back(std::move(invite));

    // The Int is the clamped stream count, and 0 is an ordinary answer for a device with no open
    // streams.
    gql::Field revoke = gql::field(
        "revokeLinkDevice", "Int!",
        "Removes the device with this key from the link and closes its streams; returns how "
        "many\nit closed. Login or browser token only.");
    revoke.args = {{"key", "String!", std::nullopt, {}}};
    revoke.resolve_async = revoke_link_device;
    fields.push_back(std::move(revoke));
}

}  // namespace hub::fleet::link::graphql
