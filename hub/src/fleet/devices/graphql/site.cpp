#include "fleet/devices/graphql/site.hpp"

#include <typeindex>

#include "api_errors.hpp"
#include "fleet/devices/graphql/connection.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/loaders.hpp"
#include "fleet/devices/page.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::devices::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;

asio::awaitable<Resolved> wake_relay(const gql::ResolveContext& ctx) {
    const std::optional<DeviceId> relay = ctx.parent_as<Site>()->wake_relay_device_id;
    if (!relay) {
        co_return gql::Output(nullptr);
    }
    auto loader = api_errors::schema_dependency<loaders::DevicesById>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(*relay);
    if (!answer) {
        co_return std::unexpected(error::to_graphql(answer.error()));
    }
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return device_output(std::move(**answer));
}

asio::awaitable<Resolved> site_devices_field(const gql::ResolveContext& ctx) {
    const SiteId site = ctx.parent_as<Site>()->id;
    std::int32_t first = connection::kDefaultFirst;
    if (const json::value* v = ctx.arg("first"); v != nullptr && v->is_int64()) {
        first = static_cast<std::int32_t>(v->get_int64());
    }
    std::optional<std::string> after;
    if (const json::value* v = ctx.arg("after"); v != nullptr && v->is_string()) {
        after = std::string(v->get_string());
    }
    auto request = connection::paging(first, after);
    if (!request) {
        co_return std::unexpected(api_errors::invalid(request.error()));
    }
    auto loader = api_errors::schema_dependency<loaders::DevicesBySite>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(site);
    if (!answer) {
        co_return std::unexpected(error::to_graphql(answer.error()));
    }
    static const std::vector<Device> kNone;
    const std::vector<Device>& all = *answer ? **answer : kNone;
    page::Page page = page::page_after(all, request->after, request->first);
    co_return connection::output(
        connection::DeviceConnection::make(std::move(page.devices), page.has_next, all.size()));
}

}  // namespace

gql::Output site_output(Site site) {
    return gql::Output::object(std::move(site), "Site");
}

void register_site(gql::SchemaBuilder& builder) {
    gql::Field id = gql::field("id", "ID!");
    id.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<Site>()->id.to_string());
    };
    gql::Field name = gql::field("name", "String!");
    name.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<Site>()->name);
    };
    gql::Field subnet = gql::field("subnet", "Cidr!");
    subnet.resolve = [](const gql::ResolveContext& c) -> Resolved {
        const pg::Cidr& stored = c.parent_as<Site>()->subnet;
        auto network = scalars::Cidr::make(stored.address, stored.prefix);
        if (!network) {
            return std::unexpected(api_errors::internal(scalars::display(network.error())));
        }
        return gql::Output(network->to_string());
    };
    gql::Field site_devices = gql::field("devices", "DeviceConnection!");
    site_devices.args = {{"first", "Int", json::value(connection::kDefaultFirst), {}},
                         {"after", "String", std::nullopt, {}}};
    site_devices.resolve_async = site_devices_field;
    gql::Field relay = gql::field("wakeRelay", "Device",
                                  "The device that sends Wake-on-LAN packets at this site.");
    relay.resolve_async = wake_relay;
    gql::Type site = gql::object_type("Site", {},
                                      {std::move(id), std::move(name), std::move(subnet),
                                       std::move(site_devices), std::move(relay)});
    site.origin = std::type_index(typeid(Site));
    builder.add(std::move(site));
}

}  // namespace hub::fleet::devices::graphql
