#pragma once

// The settings every new check starts from (the one `checks.defaults` row)
// and the ICMP check "Ping" that a new device gets unless the operator
// declines it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "fleet/checks/config/check_defaults.hpp"
#include "fleet/checks/error.hpp"
#include "pg/session.hpp"

namespace hub::fleet::checks {

namespace asio = boost::asio;

// The stored row's four values; a negative one, or more than 255 retries, is
// "a stored default is out of range".
std::expected<model::CheckDefaults, Error> defaults_of(std::int32_t interval_seconds,
                                                       std::int32_t retries,
                                                       std::int32_t retry_interval_seconds,
                                                       std::int32_t degraded_threshold_ms);

// The one row; a missing row is a database error.
asio::awaitable<std::expected<model::CheckDefaults, Error>> read_defaults(pg::Executor db);
// Replaces the row's four values in a savepoint of the caller's
// transaction; a refused value is the operator's field message.
asio::awaitable<std::expected<model::CheckDefaults, Error>> write_defaults(
    pg::Executor tx, model::CheckDefaults defaults);

// Reads the defaults and adds the device's "Ping" check in the caller's
// transaction.
asio::awaitable<std::expected<void, Error>> add_default_check(pg::Executor db, DeviceId device);

}  // namespace hub::fleet::checks
