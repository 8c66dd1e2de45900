#pragma once

// `DeviceConnection` and `DeviceEdge`, the one page type of every paged
// device list, and the page check of a site's device list.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "paging.hpp"

namespace hub::fleet::devices::graphql::connection {

inline constexpr std::int32_t kDefaultFirst = 50;
inline constexpr std::int32_t kMaxFirst = 200;
inline constexpr std::string_view kBadFirst = "Ask for between 1 and 200 items per page.";

struct DeviceEdge {
    std::string cursor;
    Device node;
};

struct DeviceConnection {
    std::vector<DeviceEdge> edges;
    paging::PageEnd page;
    std::int32_t total_count = 0;

    // Name cursors made from the devices' names.
    static DeviceConnection make(std::vector<Device> devices, bool has_next, std::uint64_t total);
    static DeviceConnection with_cursors(std::vector<std::pair<std::string, Device>> edges,
                                         bool has_next, std::uint64_t total);
};

::graphql::Output output(DeviceConnection connection);

struct PageRequest {
    std::int32_t first = kDefaultFirst;
    std::optional<std::string> after;  // the decoded name
};
// `first` before `after`, both always checked; only name cursors pass.
std::expected<PageRequest, std::vector<api_errors::FieldError>> paging(
    std::int32_t first, const std::optional<std::string>& after);

void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::devices::graphql::connection
