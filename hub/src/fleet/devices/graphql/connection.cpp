#include "fleet/devices/graphql/connection.hpp"

#include <limits>
#include <typeindex>

#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/page.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql::connection {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

std::int32_t clamped(std::uint64_t total) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(total, kMax));
}

}  // namespace

DeviceConnection DeviceConnection::make(std::vector<Device> devices, bool has_next,
                                        std::uint64_t total) {
    std::vector<std::pair<std::string, Device>> edges;
    edges.reserve(devices.size());
    for (Device& d : devices) {
        std::string cursor = page::encode_cursor(d.name);
        edges.emplace_back(std::move(cursor), std::move(d));
    }
    return with_cursors(std::move(edges), has_next, total);
}

DeviceConnection DeviceConnection::with_cursors(std::vector<std::pair<std::string, Device>> edges,
                                                bool has_next, std::uint64_t total) {
    DeviceConnection c;
    c.edges.reserve(edges.size());
    for (auto& [cursor, device] : edges) {
        c.edges.push_back(DeviceEdge{std::move(cursor), std::move(device)});
    }
    if (!c.edges.empty()) {
        c.page.end_cursor = c.edges.back().cursor;
    }
    c.page.has_next_page = has_next;
    c.total_count = clamped(total);
    return c;
}

gql::Output output(DeviceConnection connection) {
    return gql::Output::object(std::move(connection), "DeviceConnection");
}

std::expected<PageRequest, std::vector<api_errors::FieldError>> paging(
    std::int32_t first, const std::optional<std::string>& after) {
    std::vector<api_errors::FieldError> problems;
    if (first < 1 || first > kMaxFirst) {
        problems.push_back(api_errors::FieldError::make("first", kBadFirst));
    }
    PageRequest request{first, std::nullopt};
    if (after) {
        auto name = page::decode_cursor(*after);
        if (!name) {
            problems.push_back(std::move(name.error()));
        } else {
            request.after = std::move(*name);
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return request;
}

void register_types(gql::SchemaBuilder& builder) {
    gql::TypeRef page_info = paging::register_page_end(builder);

    gql::Field cursor = gql::field("cursor", "String!");
    cursor.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<DeviceEdge>()->cursor);
    };
    gql::Field node = gql::field("node", "Device!");
    node.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return device_output(c.parent_as<DeviceEdge>()->node);
    };
    gql::Type edge = gql::object_type("DeviceEdge", {}, {std::move(cursor), std::move(node)});
    edge.origin = std::type_index(typeid(DeviceEdge));
    builder.add(std::move(edge));

    gql::Field edges = gql::field("edges", "[DeviceEdge!]!");
    edges.resolve = [](const gql::ResolveContext& c) -> Resolved {
        std::vector<gql::Output> items;
        for (const DeviceEdge& e : c.parent_as<DeviceConnection>()->edges) {
            items.push_back(gql::Output::object(e, "DeviceEdge"));
        }
        return gql::Output::list(std::move(items));
    };
    gql::Field info = gql::field("pageInfo", page_info);
    info.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return paging::output(c.parent_as<DeviceConnection>()->page);
    };
    gql::Field total = gql::field("totalCount", "Int!");
    total.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(int(c.parent_as<DeviceConnection>()->total_count));
    };
    gql::Type connection = gql::object_type("DeviceConnection", {},
                                            {std::move(edges), std::move(info), std::move(total)});
    connection.origin = std::type_index(typeid(DeviceConnection));
    builder.add(std::move(connection));
}

}  // namespace hub::fleet::devices::graphql::connection
