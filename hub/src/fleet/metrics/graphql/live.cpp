/*
 * Serves the `metricsAdded` subscription and registers the types its items resolve through.
 * `create_field_stream` hands the request to `open_follow`, which makes its checks up front and
 * leaves either a refusal or a feed receiver in a shared `Follow`. The stream then runs `step` for
 * each event, which waits on the receiver until an item passes the device filter. Items go out
 * tagged with a type name, and the resolvers registered here read their members back from the C++
 * struct, so tag, registered type and struct must agree.
 */
#include "fleet/metrics/graphql/live.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>

#include "api_subscriptions.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/metrics/feed.hpp"
#include "fleet/metrics/graphql/objects.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::metrics::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;

constexpr std::string_view kMetricsAdded = "metricsAdded";

// The resolver casts the parent object to `V` and dereferences it at once, so a field made for one
// struct belongs only in the type whose outputs wrap that struct.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

template <class T>
gql::Type with_origin(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

// One subscription's state, owned by its stream: the refusal to give once,
// or the receiver and the device text it wants.
struct Follow {
    // Moved out by `step` when it is given, so it must not be read after `ended` is set.
    std::optional<gql::Error> refusal;
    std::optional<feed::Receiver> receiver;
    std::optional<std::string> device;  // lower-case hyphenated
    // Once true, each later `step` gives no event and touches neither the refusal nor the
    // receiver.
    bool ended = false;
};

// The next item that passes the device filter; none once the feed closes.
// Items a lagging receiver missed are skipped without a word.
asio::awaitable<std::optional<MetricsAdded>> next_wanted(feed::Receiver& receiver,
                                                         std::optional<std::string> device) {
    for (;;) {
        auto got = co_await receiver.recv();
        if (!got) {
            // Lagging is the one error that keeps the wait going; any other ends the stream.
            if (std::holds_alternative<runtime::Lagged>(got.error())) {
                continue;
            }
            co_return std::nullopt;
        }
        // This compares text, so it works only while both sides use the same spelling of the id.
        // Without a device, items of all devices pass.
        if (device && got->device_id != *device) {
            continue;
        }
        co_return std::move(*got);
    }
}

// Takes the state by value so that the coroutine frame holds it for as long
// as it waits, whatever happens to the stream.
asio::awaitable<gql::SubscriptionStream::Event> step(std::shared_ptr<Follow> follow) {
    if (follow->ended) {
        co_return std::nullopt;
    }
    if (follow->refusal) {
        // Set before the error goes out: the client gets one error event, and the next call ends
        // the stream.
        follow->ended = true;
        co_return std::expected<gql::Output, gql::Error>(
            std::unexpected(std::move(*follow->refusal)));
    }
    // The receiver is present here because `open_follow` sets either a refusal or a receiver
    // before the stream is made.
    auto item = co_await next_wanted(*follow->receiver, follow->device);
    if (!item) {
        follow->ended = true;
        follow->receiver.reset();
        co_return std::nullopt;
    }
    co_return std::expected<gql::Output, gql::Error>(metrics_added_output(std::move(*item)));
}

gql::SubscriptionStream stream_of(std::shared_ptr<Follow> follow) {
    return gql::SubscriptionStream([follow = std::move(follow)]() {
        // Copied, not moved: the callable runs once per event and must keep its own reference for
        // the next one.
        std::shared_ptr<Follow> held = follow;
        return step(held);
    });
}

// Rights are judged once, here; the socket's token watch closes the
// connection once the token expires or is revoked.
gql::SubscriptionStream open_follow(const gql::ResolveContext& ctx) {
    auto follow = std::make_shared<Follow>();
    // A refusal becomes the stream's first event instead of a missing stream, because no stream
    // tells the caller that the field belongs to another area.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        follow->refusal = std::move(allowed.error());
        return stream_of(std::move(follow));
    }
    const json::value* text = ctx.arg("deviceId");
    // A missing or null `deviceId` leaves the filter empty, which follows all devices.
    if (text != nullptr && text->is_string()) {
        auto device = wanted(text->get_string());
        if (!device) {
            follow->refusal = std::move(device.error());
            return stream_of(std::move(follow));
        }
        // The parsed id is written out again rather than keeping the client's text, so an
        // upper-case id still matches the lower-case one the filter expects.
        follow->device = device->to_string();
    }
    auto shared = api_errors::schema_dependency<feed::Feed>(ctx);
    if (!shared) {
        follow->refusal = std::move(shared.error());
        return stream_of(std::move(follow));
    }
    // Subscribing comes last, so a refused request never takes a receiver from the feed.
    follow->receiver.emplace(shared->get().subscribe());
    return stream_of(std::move(follow));
}

}  // namespace

api_errors::Result<DeviceId> wanted(std::string_view text) {
    auto id = DeviceId::parse(text);
    if (!id) {
        return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make("deviceId", "That id is not valid.")}));
    }
    return *id;
}

gql::Output metrics_added_output(MetricsAdded item) {
    return gql::Output::object(std::move(item), "MetricsAdded");
}

void register_live_types(gql::SchemaBuilder& builder) {
    // `MetricSample` and `MetricsAdded` refer by name to `MetricKind` and `Readings`, which this
    // call adds.
    register_types(builder);
    builder.add(with_origin<MetricSample>(gql::object_type(
        "MetricSample", "One value of a collection, as the API shows it.",
        {member<MetricSample>(
             "kind", "MetricKind!",
             [](const MetricSample& s) { return gql::Output(graphql_name(s.kind)); }),
         member<MetricSample>("label", "String!",
                              [](const MetricSample& s) { return gql::Output(s.label); }),
         member<MetricSample>("value", "Float!", [](const MetricSample& s) {
             return std::isfinite(s.value) ? gql::Output(s.value) : gql::Output(nullptr);
         })})));
    builder.add(with_origin<MetricsAdded>(gql::object_type(
        "MetricsAdded", "What a collection added for a device: the live feed's item.",
        {member<MetricsAdded>("deviceId", "ID!",
                              [](const MetricsAdded& m) { return gql::Output(m.device_id); }),
         member<MetricsAdded>(
             "at", "DateTime!",
             [](const MetricsAdded& m) { return gql::Output(scalars::date_time_text(m.at)); }),
         member<MetricsAdded>("samples", "[MetricSample!]!",
                              [](const MetricsAdded& m) {
                                  std::vector<gql::Output> items;
                                  items.reserve(m.samples.size());
                                  for (const MetricSample& s : m.samples) {
                                      items.push_back(gql::Output::object(s, "MetricSample"));
                                  }
                                  return gql::Output::list(std::move(items));
                              }),
         member<MetricsAdded>("readings", "Readings!", [](const MetricsAdded& m) {
             return readings_output(m.readings);
         })})));
}

void Subscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_live_types(builder);
    gql::Field added = gql::field(std::string(kMetricsAdded), "MetricsAdded!");
    // The type is `ID` and not `ID!`, so that the argument can be left out.
    added.args = {{"deviceId", "ID", std::nullopt, {}}};
    added.subscribe = api_subscriptions::subscribe<Subscription>;
    fields.push_back(std::move(added));
}

std::optional<gql::SubscriptionStream> Subscription::create_field_stream(
    const gql::ResolveContext& context) {
    if (context.definition().name == kMetricsAdded) {
        return open_follow(context);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::metrics::graphql
