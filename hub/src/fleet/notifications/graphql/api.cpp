/*
 * Registers the notification area's root fields with the schema builder and resolves the channel
 * list itself; the other resolvers come from the settings, deliveries, write, test_send and check
 * namespaces and are only attached here. Both components register object and input types and push
 * fields that refer to those types by their schema names. The channel query goes through guard,
 * pool, connection and rows, and leaves at the first step that fails. The shared helpers turn
 * store errors, id texts and times into the forms the area's resolvers need.
 */
#include "fleet/notifications/graphql/api.hpp"

#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/notifications/graphql/check.hpp"
#include "fleet/notifications/graphql/deliveries.hpp"
#include "fleet/notifications/graphql/input.hpp"
#include "fleet/notifications/graphql/node.hpp"
#include "fleet/notifications/graphql/settings.hpp"
#include "fleet/notifications/graphql/test_send.hpp"
#include "fleet/notifications/graphql/write.hpp"
#include "fleet/notifications/store/channels.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::notifications::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;

asio::awaitable<Resolved> channels_query(const gql::ResolveContext& ctx) {
    // Asked before the pool is looked up, so a refused caller takes no database connection.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto db = co_await pool->get().acquire();
    if (!db) {
        co_return std::unexpected(api_errors::internal(std::move(db.error())));
    }
    auto listed = co_await store::channels::list_channels(*db);
    if (!listed) {
        co_return std::unexpected(to_graphql(std::move(listed.error())));
    }
    std::vector<gql::Output> out;
    out.reserve(listed->size());
    // Each row is moved out of the listing, which is not used again. A row for which `readable`
    // gives nothing is skipped and the query still succeeds: three rows with one unreadable answer
    // as two nodes.
    for (Channel& c : *listed) {
        if (auto node = readable(std::move(c))) {
            out.push_back(channel_output(std::move(*node)));
        }
    }
    co_return gql::Output::list(std::move(out));
}

// Builds one field with an asynchronous resolver from (name, type) pairs. The arguments get no
// default, so one typed with "!" must be given by the caller.
gql::Field mutation(std::string name, gql::TypeRef type,
                    std::vector<std::pair<std::string, gql::TypeRef>> args,
                    gql::AsyncResolver resolve, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    for (auto& [arg, arg_type] : args) {
        f.args.push_back({std::move(arg), std::move(arg_type), std::nullopt, {}});
    }
    f.resolve_async = std::move(resolve);
    return f;
}

}  // namespace

// Only a taken name becomes a field error. A caller whose other error kinds are also the user's
// doing has to sort them out before coming here, as `check::refusal` does for unknown channels and
// checks.
api_errors::ApiError to_graphql(Error e) {
    if (e.kind == Error::Kind::NameTaken) {
        return api_errors::invalid(
            {api_errors::FieldError::make("name", "Another channel has this name.")});
    }
    return api_errors::internal(std::move(e));
}

// The problem is pinned to the field `id`, so this fits only operations whose argument has that
// name; `channelId` and `channelIds` are parsed where they are used.
api_errors::Result<ChannelId> channel_id(std::string_view text) {
    auto id = ChannelId::parse(text);
    if (!id) {
        return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make("id", "That channel id is not valid.")}));
    }
    return *id;
}

Instant stored_time(std::chrono::system_clock::time_point at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

void NotificationsQuery::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_channel(builder);
    gql::Field list = gql::field(
        "notificationChannels", "[NotificationChannel!]!",
        "Every notification channel, by name.\n"
        "A channel whose stored settings cannot be read is left out and its id written to the\n"
        "process log: the settings have no value that says \"unreadable\", and one bad row must "
        "not hide every other channel.");
    list.resolve_async = channels_query;
    fields.push_back(std::move(list));

    settings::register_types(builder);
    gql::Field current = gql::field("notificationSettings", "NotificationSettings!",
                                    "The certificate thresholds and the default template.");
    current.resolve_async = settings::query;
    fields.push_back(std::move(current));

    deliveries::register_types(builder);
    gql::Field log = gql::field("deliveries", "DeliveryConnection!",
                                "The delivery log, newest first; of one channel when `channelId` "
                                "is given.\n`first` is 1 to 200; `after` is the `endCursor` of the "
                                "page before.");
    // The default covers only an omitted `first`, which arrives as 50. The type is nullable, so an
    // explicit null still reaches the resolver, which applies the same default itself.
    log.args = {{"channelId", "ID", std::nullopt, {}},
                {"first", "Int", boost::json::value(std::int64_t{deliveries::kDefaultPage}), {}},
                {"after", "String", std::nullopt, {}}};
    log.resolve_async = deliveries::query;
    fields.push_back(std::move(log));
}

void NotificationsMutation::component(gql::SchemaBuilder& builder,
                                      std::vector<gql::Field>& fields) {
    // Registered here as well as in the query component, so neither relies on the other having run
    // first.
    register_channel(builder);
    input::register_types(builder);
    fields.push_back(mutation("createNotificationChannel", "NotificationChannel!",
                              {{"input", "NotificationChannelInput!"}}, write::create));
    fields.push_back(
        mutation("updateNotificationChannel", "NotificationChannel!",
                 {{"id", "ID!"}, {"input", "NotificationChannelInput!"}}, write::update,
                 "Null secret fields keep the stored secrets, unless the target changes."));
    fields.push_back(mutation("deleteNotificationChannel", "ID!", {{"id", "ID!"}}, write::remove));
    fields.push_back(mutation("sendTestNotification", "Delivery!", {{"id", "ID!"}}, test_send::send,
                              "Sends at once and waits at most 8 seconds. A failed send is "
                              "answered as a\ndelivery with its reason."));
    check::register_types(builder);
    fields.push_back(mutation("setCheckNotifications", "CheckNotifications!",
                              {{"checkId", "ID!"}, {"input", "CheckNotificationsInput!"}},
                              check::set, "Replaces the check's channels and its resend setting."));
    // The input type is registered only on this side, as no query takes it.
    settings::register_types(builder);
    settings::register_input(builder);
    fields.push_back(mutation("setNotificationSettings", "NotificationSettings!",
                              {{"input", "NotificationSettingsInput!"}}, settings::set));
}

}  // namespace hub::fleet::notifications::graphql
