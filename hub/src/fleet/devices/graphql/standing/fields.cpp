#include "fleet/devices/graphql/standing/fields.hpp"

#include <utility>

#include "api_errors.hpp"
#include "fleet/devices/graphql/standing/interfaces.hpp"
#include "fleet/devices/graphql/standing/metrics.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/metrics/graphql/objects.hpp"
#include "fleet/metrics/metrics.hpp"
#include "fleet/web_interfaces/graphql/objects.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql::standing::fields {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
namespace m = ::hub::fleet::metrics;
namespace wi = ::hub::fleet::web_interfaces;
using Resolved = std::expected<gql::Output, gql::Error>;

api_errors::ApiError internal(const m::Error& e) {
    if (e.kind == m::Error::Kind::Database) {
        return api_errors::internal(e.database);
    }
    return api_errors::internal(e);
}

m::Instant now_of(const clock::SharedClock& clock) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(clock->now());
}

asio::awaitable<Resolved> readings_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    auto loader = api_errors::schema_dependency<metrics::ReadingsOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(internal(*answer.error()));
    }
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return m::graphql::readings_output(std::move(**answer));
}

asio::awaitable<Resolved> metrics_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    const json::value* arg = ctx.arg("range");
    std::optional<m::MetricRange> range;
    if (arg != nullptr && arg->is_string()) {
        range = m::metric_range_from_graphql(arg->get_string());
    }
    if (!range) {
        co_return std::unexpected(ctx.error("Expected a value of type \"MetricRange\"."));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const m::Instant now = now_of(clock->get());
    pg::Pool p = pool->get();
    auto series = co_await m::series(std::move(p), id, *range, now);
    if (!series) {
        co_return std::unexpected(internal(series.error()));
    }
    co_return m::graphql::series_output(*series);
}

asio::awaitable<Resolved> storage_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    auto clock = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const m::Instant now = now_of(clock->get());
    pg::Pool p = pool->get();
    auto storage = co_await m::storage_of(std::move(p), id, now);
    if (!storage) {
        co_return std::unexpected(internal(storage.error()));
    }
    co_return m::graphql::storage_output(std::move(*storage));
}

asio::awaitable<Resolved> gpus_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    auto loader = api_errors::schema_dependency<metrics::GpusOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(internal(*answer.error()));
    }
    if (!*answer) {
        co_return m::graphql::gpus_output({});
    }
    co_return m::graphql::gpus_output(**answer);
}

asio::awaitable<Resolved> stale_field(const gql::ResolveContext& ctx) {
    const Device& device = *ctx.parent_as<Device>();
    if (device.remote.metrics_source != MetricsSource::Agent) {
        co_return gql::Output(false);
    }
    const DeviceId id = device.id;
    auto loader = api_errors::schema_dependency<metrics::StaleOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(internal(*answer.error()));
    }
    co_return gql::Output(answer->value_or(true));
}

asio::awaitable<Resolved> interfaces_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    auto loader = api_errors::schema_dependency<interfaces::WebInterfacesOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(wi::to_graphql(*answer.error()));
    }
    if (!*answer) {
        co_return wi::graphql::interfaces_output({});
    }
    co_return wi::graphql::interfaces_output(**answer);
}

asio::awaitable<Resolved> suggestions_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    auto loader = api_errors::schema_dependency<interfaces::SuggestionsOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(wi::to_graphql(*answer.error()));
    }
    if (!*answer) {
        co_return wi::graphql::suggestions_output({});
    }
    co_return wi::graphql::suggestions_output(**answer);
}

gql::Field async_field(std::string name, gql::TypeRef type, std::string description,
                       gql::AsyncResolver resolve) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve_async = std::move(resolve);
    return f;
}

}  // namespace

void register_types(gql::SchemaBuilder& builder) {
    m::graphql::register_types(builder);
    wi::graphql::register_types(builder);
}

gql::Field readings() {
    return async_field("readings", "Readings",
                       "The current CPU, memory, disk, interface and load readings; null without a "
                       "sample in the last 2 minutes.",
                       readings_field);
}

gql::Field metrics() {
    gql::Field f = async_field(
        "metrics", "[MetricSeries!]!",
        "The device's metric series over `range` ending now, points oldest first; reads a "
        "single device (the detail view) and uses no batch loader.",
        metrics_field);
    f.args = {{"range", "MetricRange!", std::nullopt, {}}};
    return f;
}

gql::Field storage() {
    return async_field("storage", "Storage!",
                       "The device's storage drive by drive, with the latest use of each mount "
                       "and the activity of each drive; reads one device (the detail view) and "
                       "uses no batch loader.",
                       storage_field);
}

gql::Field gpus() {
    return async_field("gpus", "[Gpu!]!", "The device's GPUs by index.", gpus_field);
}

gql::Field metrics_stale() {
    return async_field("metricsStale", "Boolean!",
                       "True when the metrics source is `AGENT` and the agent is stale: no batch "
                       "in the last 30 seconds, none yet, or its token revoked.",
                       stale_field);
}

gql::Field web_interfaces() {
    return async_field("webInterfaces", "[WebInterface!]!",
                       "The device's web interfaces in creation order.", interfaces_field);
}

gql::Field web_interface_suggestions() {
    return async_field("webInterfaceSuggestions", "[WebInterfaceSuggestion!]!",
                       "The device's HTTP checks offered as web interfaces.", suggestions_field);
}

void add_loaders(gql::Data& data, const pg::Pool& pool, const clock::SharedClock& clock,
                 gql::LoaderOptions options) {
    if (clock) {
        data.set(metrics::ReadingsOf(pool, clock, options));
    }
    data.set(metrics::GpusOf(pool, options));
    data.set(metrics::StaleOf(pool, options));
    data.set(interfaces::WebInterfacesOf(pool, options));
    data.set(interfaces::SuggestionsOf(pool, options));
}

}  // namespace hub::fleet::devices::graphql::standing::fields
