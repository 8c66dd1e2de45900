#include "fleet/events/graphql/subscription.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "api_errors.hpp"
#include "api_subscriptions.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/enums.hpp"
#include "fleet/events/graphql/connection.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::events::graphql {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;

constexpr std::string_view kMinSeverity = "minSeverity";

// The state of one running feed, owned by its stream. Until the first poll
// it holds what the start decided: the refusal to give, or the bus to join.
struct Feed {
    Severity threshold = Severity::Info;
    std::optional<gql::Error> refusal;
    // Dropped once the receiver is made: a feed holding a sender would keep
    // the bus from ever closing.
    std::optional<Bus> bus;
    std::optional<Receiver> receiver;
    bool ended = false;
};

// The argument as the engine coerced it: its default `INFO` when left out,
// and an explicit null read the same way.
Severity threshold_of(const gql::ResolveContext& context) {
    const json::value* given = context.arg(kMinSeverity);
    if (given == nullptr || !given->is_string()) {
        return Severity::Info;
    }
    return enums::severity_from_graphql(given->get_string()).value_or(Severity::Info);
}

// Takes the feed by value so that the coroutine frame holds it for as long
// as it waits, whatever happens to the stream.
asio::awaitable<gql::SubscriptionStream::Event> step(std::shared_ptr<Feed> feed) {
    if (feed->ended) {
        co_return std::nullopt;
    }
    if (feed->refusal) {
        feed->ended = true;
        co_return std::expected<gql::Output, gql::Error>(
            std::unexpected(std::move(*feed->refusal)));
    }
    if (!feed->receiver) {
        // Only now: entries recorded before the first poll are not this
        // subscriber's.
        feed->receiver.emplace(feed->bus->subscribe());
        feed->bus.reset();
    }
    auto node = co_await hub::fleet::events::graphql::next_event(*feed->receiver, feed->threshold);
    if (!node) {
        feed->ended = true;
        feed->receiver.reset();
        co_return std::nullopt;
    }
    co_return std::expected<gql::Output, gql::Error>(gql::Output(json::value(std::move(*node))));
}

gql::SubscriptionStream stream_of(std::shared_ptr<Feed> feed) {
    return gql::SubscriptionStream([feed = std::move(feed)]() {
        std::shared_ptr<Feed> held = feed;
        return step(held);
    });
}

}  // namespace

std::optional<gql::SubscriptionStream> Subscription::create_field_stream(
    const gql::ResolveContext& context) {
    if (context.definition().name != kEventAdded) {
        return std::nullopt;
    }
    return event_added(context);
}

gql::SubscriptionStream Subscription::event_added(const gql::ResolveContext& context) {
    auto feed = std::make_shared<Feed>();
    feed->threshold = threshold_of(context);
    if (auto allowed = access::guard::holder_verdict(context, false); !allowed) {
        feed->refusal = std::move(allowed.error());
        return stream_of(std::move(feed));
    }
    auto bus = api_errors::schema_dependency<Bus>(context);
    if (!bus) {
        feed->refusal = std::move(bus.error());
        return stream_of(std::move(feed));
    }
    feed->bus = bus->get();
    return stream_of(std::move(feed));
}

void Subscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    connection::register_types(builder);
    gql::Field field = gql::field(
        std::string(kEventAdded), "Event!",
        "Each new event at or above `minSeverity`, as it is recorded. A subscriber that\n"
        "falls far behind skips the oldest events; the `events` list is the record.");
    field.args = {{std::string(kMinSeverity), "Severity", json::value("INFO"), {}}};
    field.subscribe = api_subscriptions::subscribe<Subscription>;
    fields.push_back(std::move(field));
}

asio::awaitable<std::optional<json::object>> next_event(Receiver& receiver, Severity threshold) {
    auto entry = co_await fleet::events::next_event(receiver, threshold);
    if (!entry) {
        co_return std::nullopt;
    }
    co_return connection::event_node(std::move(*entry));
}

}  // namespace hub::fleet::events::graphql
