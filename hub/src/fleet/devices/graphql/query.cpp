#include "fleet/devices/graphql/query.hpp"

#include <boost/json/array.hpp>

#include "api_errors.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/devices/graphql/connection.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/graphql/filter.hpp"
#include "fleet/devices/graphql/remote.hpp"
#include "fleet/devices/graphql/site.hpp"
#include "fleet/devices/graphql/standing/fields.hpp"
#include "fleet/devices/graphql/standing/listing.hpp"
#include "fleet/devices/graphql/standing/loaders.hpp"
#include "fleet/devices/loaders.hpp"
#include "fleet/devices/store.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;

asio::awaitable<Resolved> sites_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto sites = co_await store::list_sites(pool->get());
    if (!sites) {
        co_return std::unexpected(error::to_graphql(sites.error()));
    }
    std::vector<gql::Output> out;
    for (Site& s : *sites) {
        out.push_back(site_output(std::move(s)));
    }
    co_return gql::Output::list(std::move(out));
}

asio::awaitable<Resolved> device_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    const json::value* arg = ctx.arg("id");
    std::optional<DeviceId> id;
    if (arg != nullptr && arg->is_string()) {
        if (auto parsed = DeviceId::parse(arg->get_string())) {
            id = *parsed;
        }
    }
    if (!id) {
        co_return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make("id", "That device id is not valid.")}));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto device = co_await store::get(pool->get(), *id);
    if (!device) {
        if (device.error().kind == Error::Kind::NotFound) {
            co_return gql::Output(nullptr);
        }
        co_return std::unexpected(error::to_graphql(device.error()));
    }
    co_return device_output(std::move(*device));
}

asio::awaitable<Resolved> devices_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    const DeviceSort order = filter::read_sort(ctx.arg("sort")).value_or(DeviceSort::Name);
    std::int32_t first = connection::kDefaultFirst;
    if (const json::value* v = ctx.arg("first"); v != nullptr && v->is_int64()) {
        first = static_cast<std::int32_t>(v->get_int64());
    }
    std::optional<std::string> after;
    if (const json::value* v = ctx.arg("after"); v != nullptr && v->is_string()) {
        after = std::string(v->get_string());
    }
    auto args = filter::list_args(order, first, after, filter::read_filter(ctx.arg("filter")));
    if (!args) {
        co_return std::unexpected(api_errors::invalid(args.error()));
    }
    auto listed = co_await standing::listing::list(ctx, order, std::move(*args));
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    co_return connection::output(std::move(*listed));
}

asio::awaitable<Resolved> tags_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto tags = co_await store::tags(pool->get());
    if (!tags) {
        co_return std::unexpected(error::to_graphql(tags.error()));
    }
    json::array out;
    for (std::string& t : *tags) {
        out.emplace_back(std::move(t));
    }
    co_return gql::Output(json::value(std::move(out)));
}

}  // namespace

void component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_device(builder);
    filter::register_types(builder);

    gql::Field sites = gql::field("sites", "[Site!]!");
    sites.resolve_async = sites_field;
    gql::Field device = gql::field("device", "Device");
    device.args = {{"id", "ID!", std::nullopt, {}}};
    device.resolve_async = device_field;
    gql::Field devices = gql::field("devices", "DeviceConnection!");
    devices.args = {{"filter", "DeviceFilter", std::nullopt, {}},
                    {"sort", "DeviceSort", json::value("NAME"), {}},
                    {"first", "Int", json::value(connection::kDefaultFirst), {}},
                    {"after", "String", std::nullopt, {}}};
    devices.resolve_async = devices_field;
    gql::Field tags = gql::field("tags", "[String!]!");
    tags.resolve_async = tags_field;
    fields.push_back(std::move(sites));
    fields.push_back(std::move(device));
    fields.push_back(std::move(devices));
    fields.push_back(std::move(tags));
}

void add_loaders(gql::Data& data, const pg::Pool& pool, const clock::SharedClock& clock,
                 gql::LoaderOptions options) {
    data.set(loaders::SitesById(pool, options));
    data.set(loaders::DevicesBySite(pool, options));
    data.set(remote::CredentialStored(pool, options));
    data.set(remote::RdpCredentialStored(pool, options));
    data.set(remote::VncCredentialStored(pool, options));
    data.set(loaders::DevicesById(pool, options));
    if (clock) {
        data.set(standing::loaders::StatusOf(pool, clock, options));
        data.set(standing::loaders::UptimeOf(pool, clock, options));
    }
    data.set(standing::loaders::ResolvedIpOf(pool, options));
    standing::fields::add_loaders(data, pool, clock, options);
}

}  // namespace hub::fleet::devices::graphql
