#pragma once

// The device list's inputs: the `DeviceFilter` input object, the
// `DeviceSort` order, and `list_args`, which checks the four arguments of
// `devices` together and reports every problem at once.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/graphql/standing/ranking.hpp"
#include "fleet/devices/store.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::devices::graphql::filter {

using hub::status::Status;

struct DeviceFilterInput {
    std::optional<std::vector<Status>> status;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> name;
    std::optional<std::string> site_id;  // not yet checked
};

// The engine's coerced `filter` value; null or absent is no filter.
std::optional<DeviceFilterInput> read_filter(const boost::json::value* value);
std::optional<DeviceSort> read_sort(const boost::json::value* value);

struct ListArgs {
    DeviceFilter filter;
    std::vector<Status> statuses;  // empty: every status
    std::optional<standing::ranking::Place> cursor;
    std::int32_t first = 50;
};

// Problems in the order first, after, siteId, name, tags.
std::expected<ListArgs, std::vector<api_errors::FieldError>> list_args(
    DeviceSort order, std::int32_t first, const std::optional<std::string>& after,
    const std::optional<DeviceFilterInput>& filter);

void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::devices::graphql::filter
