/*
 * Replaces a check's notification choices and answers with what is stored afterwards. `set` drives
 * it: `input_of` lifts the JSON into a `CheckInput`, `parse` turns that into `Choices`, and one
 * transaction then takes the channel links, the resend setting and the trail entry. A failure at
 * any step before the commit returns early, so the commit is not reached. `refusal` translates the
 * store errors of the two choice writes, and the read-back goes through the pool once the
 * transaction is committed.
 */
#include "fleet/notifications/graphql/check.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <typeindex>
#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/notifications/choices.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "fleet/notifications/graphql/objects.hpp"
#include "fleet/notifications/observe.hpp"

namespace hub::fleet::notifications::graphql::check {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;

// The first write for a check inserts its row and later ones overwrite it, so repeating the
// mutation leaves one row with the latest value. The conflict clause relies on `check_id` being
// unique in the table.
constexpr std::string_view kWriteSettings =
    "INSERT INTO notifications.check_settings (check_id, resend_every_beats) VALUES ($1, $2) "
    "ON CONFLICT (check_id) DO UPDATE SET resend_every_beats = EXCLUDED.resend_every_beats";

constexpr std::string_view kBadChannelIds = "One of those channel ids is not valid.";
constexpr std::string_view kBadResend = "Use 0 (never) or a number up to 1000.";

// An internal error, not VALIDATION: the engine has coerced the arguments by now, so a wrong shape
// is not something the caller can correct.
gql::Error unreadable_arguments() {
    return api_errors::internal(
        std::string_view("the arguments of setCheckNotifications cannot be read"));
}

// The coerced input; the engine has checked its shape already.
std::optional<CheckInput> input_of(const gql::ResolveContext& ctx) {
    const json::value* raw = ctx.arg("input");
    if (raw == nullptr || !raw->is_object()) {
        return std::nullopt;
    }
    const json::value* ids = raw->get_object().if_contains("channelIds");
    if (ids == nullptr || !ids->is_array()) {
        return std::nullopt;
    }
    CheckInput out;
    // Only the JSON type is judged here. A string that is no id passes and is answered as a field
    // problem by `parse`.
    for (const json::value& id : ids->get_array()) {
        if (!id.is_string()) {
            return std::nullopt;
        }
        out.channel_ids.emplace_back(id.get_string());
    }
    const json::value* every = raw->get_object().if_contains("resendEveryBeats");
    if (every != nullptr && !every->is_null()) {
        // JSON integers have 64 bits, so the range is tested before the cast; otherwise 4294967297
        // would be narrowed to 1 and pass as a valid setting.
        if (!every->is_int64() || every->get_int64() < std::numeric_limits<std::int32_t>::min() ||
            every->get_int64() > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        out.resend_every_beats = static_cast<std::int32_t>(every->get_int64());
    }
    return out;
}

// Records the new choices, not the former ones. The ids are those left after `parse` dropped
// repeats, so the entry can list fewer than the caller sent.
events::TrailEntry changed(CheckId id, const Choices& choices) {
    json::array ids;
    for (const ChannelId& c : choices.channel_ids) {
        ids.emplace_back(c.to_string());
    }
    json::object change;
    change["channelIds"] = std::move(ids);
    change["resendEveryBeats"] = choices.resend_every_beats;
    events::TrailEntry e;
    e.message = "The notifications of a check were changed.";
    e.change = std::move(change);
    e.target = events::AuditTarget::record(events::AuditTarget::Kind::Check, id);
    e.severity = events::Severity::Info;
    e.source = events::Source::Notification;
    e.action = events::AuditAction::Update;
    return e;
}

gql::Error bad_check_id() {
    return api_errors::invalid(
        {api_errors::FieldError::make("checkId", "That check id is not valid.")});
}

gql::Error not_read_back() {
    return api_errors::internal(
        std::string_view("the stored choices of the check were not read back"));
}

}  // namespace

// Both fields are judged before returning, so one answer can report a bad id and a bad resend
// setting together.
std::expected<Choices, std::vector<api_errors::FieldError>> CheckInput::parse() const {
    std::vector<api_errors::FieldError> problems;
    Choices out;
    for (const std::string& text : channel_ids) {
        auto id = ChannelId::parse(text);
        if (!id) {
            problems.push_back(api_errors::FieldError::make("channelIds", kBadChannelIds));
            // One bad id is enough: a second would add the same message again, and the partly
            // filled `out` is dropped with the error.
            break;
        }
        // Compares parsed ids, not texts, so one UUID written in upper and in lower case counts
        // once. The first place is kept: A, B, A gives A, B.
        if (std::find(out.channel_ids.begin(), out.channel_ids.end(), *id) ==
            out.channel_ids.end()) {
            out.channel_ids.push_back(*id);
        }
    }
    // A negative number reads as a very large one, so one comparison
    // refuses both.
    const auto every = static_cast<std::uint32_t>(resend_every_beats.value_or(0));
    // -1 has become 4294967295 and is refused like 1001, while 0 and 1000 pass. This also makes
    // the later cast to 16 bits lossless.
    if (every > kMostResendBeats) {
        problems.push_back(api_errors::FieldError::make("resendEveryBeats", kBadResend));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    out.resend_every_beats = static_cast<std::uint16_t>(every);
    return out;
}

// A well-formed id that names no check ends here as NOT_FOUND, whereas a malformed one was already
// answered as VALIDATION at `checkId`.
api_errors::ApiError refusal(Error e) {
    switch (e.kind) {
        case Error::Kind::UnknownChannel:
            return api_errors::invalid(
                {api_errors::FieldError::make("channelIds", "Choose channels that exist.")});
        case Error::Kind::UnknownCheck:
            return api_errors::coded("No such check.", api_errors::ErrorCode::NotFound);
        default:
            return to_graphql(std::move(e));
    }
}

// Runs on the executor it is given and does not commit, so the caller decides which transaction
// the row belongs to.
asio::awaitable<std::expected<void, Error>> write_check_settings(pg::Executor tx, CheckId check,
                                                                 std::uint16_t every) {
    const std::int32_t stored = every;
    auto written = co_await tx.execute(kWriteSettings, check, stored);
    if (!written) {
        co_return std::unexpected(Error::from(std::move(written.error())));
    }
    co_return std::expected<void, Error>{};
}

void register_types(gql::SchemaBuilder& builder) {
    // `graphql` is the enclosing area's namespace here, not the engine's, which this code calls
    // `gql`. Without the qualifier the name would find this very function.
    graphql::register_types(builder);
    gql::Type in;
    in.kind = gql::TypeKind::InputObject;
    in.name = "CheckNotificationsInput";
    // `channelIds` must be given but may be empty. An omitted `resendEveryBeats` arrives as 0, so
    // leaving it out resets a stored setting instead of keeping it.
    in.input_fields = {{"channelIds", "[ID!]!", std::nullopt, {}},
                       {"resendEveryBeats", "Int", json::value(std::int64_t{0}), {}}};
    in.origin = std::type_index(typeid(CheckInput));
    builder.add(std::move(in));
}

asio::awaitable<Resolved> set(const gql::ResolveContext& ctx) {
    const json::value* check_arg = ctx.arg("checkId");
    auto given = input_of(ctx);
    if (check_arg == nullptr || !check_arg->is_string() || !given) {
        co_return std::unexpected(unreadable_arguments());
    }
    // Stands before the ids and limits are judged, so a refused caller gets the guard's error and
    // not a list of problems.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto check = CheckId::parse(std::string_view(check_arg->get_string()));
    if (!check) {
        co_return std::unexpected(bad_check_id());
    }
    auto choices = given->parse();
    if (!choices) {
        co_return std::unexpected(api_errors::invalid(std::move(choices.error())));
    }
    // Obtained before the transaction is begun, so a failure here leaves no transaction open.
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // From here to the commit every write uses `*tx`; links, setting and trail entry are stored
    // together or not at all.
    auto linked = co_await choices::set_check_channels(*tx, *check, choices->channel_ids);
    if (!linked) {
        co_return std::unexpected(refusal(std::move(linked.error())));
    }
    auto resend = co_await write_check_settings(*tx, *check, choices->resend_every_beats);
    if (!resend) {
        co_return std::unexpected(refusal(std::move(resend.error())));
    }
    auto entry = co_await events::Trail::write(std::move(*writer), *tx, changed(*check, *choices));
    if (!entry) {
        co_return std::unexpected(api_errors::internal(std::move(entry.error())));
    }
    // The commit takes the trail entry as well, so the entry has to be written first.
    auto committed = co_await events::commit(*tx, *entry);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    // The change is stored from here on, whatever the read-back gives.
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // The read-back works on a list of checks and gives a map by check id, hence the list of one
    // and the lookup after it.
    std::vector<CheckId> one{*check};
    auto stored = co_await observe::for_checks(pool->get(), std::move(one));
    if (!stored) {
        co_return std::unexpected(to_graphql(std::move(stored.error())));
    }
    auto found = stored->find(*check);
    if (found == stored->end()) {
        co_return std::unexpected(not_read_back());
    }
    co_return check_notifications_output(std::move(found->second));
}

}  // namespace hub::fleet::notifications::graphql::check
