#pragma once

// The device list behind `devices`: by name in the database when no status
// is asked for, otherwise every match read and ranked in memory with the
// statuses and day uptimes of the checks area.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "fleet/devices/graphql/connection.hpp"
#include "fleet/devices/graphql/filter.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql::standing::listing {

boost::asio::awaitable<std::expected<connection::DeviceConnection, ::graphql::Error>> list(
    const ::graphql::ResolveContext& ctx, DeviceSort order, filter::ListArgs args);

}  // namespace hub::fleet::devices::graphql::standing::listing
