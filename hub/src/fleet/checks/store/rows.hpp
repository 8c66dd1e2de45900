#pragma once

// The check row as every full read returns it, what the scheduler and the
// API make of it, and the conversions between stored words and documents and
// the area's values: a stored value out of range is a database error, a
// configuration that does not read is kept as none, and a refused write
// becomes the operator's sentence at its field.

#include <cstdint>
#include <expected>
#include <optional>
#include <status.hpp>
#include <string>
#include <string_view>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/error.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::store::rows {

using hub::status::Status;

// The select list of every full read, in this order.
inline constexpr std::string_view kColumns =
    "id, device_id, parent_id, type, name, interval_seconds, retries, retry_interval_seconds, "
    "degraded_threshold_ms, invert, paused, config, created_at, updated_at, status, failures, "
    "next_due_at, last_beat_at, cert_not_after, domain_not_after, resolved_ip, push_token";

struct CheckRow {
    CheckId id;
    DeviceId device_id;
    std::optional<CheckId> parent_id;
    std::string type;
    std::string name;
    std::int32_t interval_seconds = 0;
    std::int32_t retries = 0;
    std::int32_t retry_interval_seconds = 0;
    std::int32_t degraded_threshold_ms = 0;
    bool invert = false;
    bool paused = false;
    pg::Json config;
    pg::Timestamp created_at;
    pg::Timestamp updated_at;
    std::string status;
    std::int32_t failures = 0;
    std::optional<pg::Timestamp> next_due_at;
    std::optional<pg::Timestamp> last_beat_at;
    std::optional<pg::Timestamp> cert_not_after;
    std::optional<pg::Timestamp> domain_not_after;
    std::optional<scalars::IpAddr> resolved_ip;
    std::optional<std::string> push_token;  // the token's digest
};

// What the scheduler needs of a due check.
struct Due {
    std::optional<config::CheckConfig> config;  // none: the stored one does not read
    CheckId id;
    DeviceId device_id;
    std::optional<CheckId> parent_id;
    std::uint32_t interval_seconds = 0;
    std::uint32_t retry_interval_seconds = 0;
    std::uint32_t degraded_threshold_ms = 0;
    std::uint8_t retries = 0;
    bool invert = false;
    Status status = Status::Unknown;
    std::uint32_t failures = 0;
    std::optional<pg::Timestamp> next_due_at;
    std::optional<pg::Timestamp> last_beat_at;
};

// One check as the API presents it.
struct Check {
    CheckId id;
    DeviceId device_id;
    std::optional<CheckId> parent_id;
    std::string name;
    std::uint32_t interval_seconds = 0;
    std::uint8_t retries = 0;
    std::uint32_t retry_interval_seconds = 0;
    std::uint32_t degraded_threshold_ms = 0;
    bool invert = false;
    bool paused = false;
    config::CheckConfig config;
    pg::Timestamp created_at;
    pg::Timestamp updated_at;
    Status status = Status::Unknown;
    std::uint32_t failures = 0;
    std::optional<pg::Timestamp> next_due_at;
    std::optional<pg::Timestamp> last_beat_at;
    std::optional<pg::Timestamp> cert_not_after;
    std::optional<pg::Timestamp> domain_not_after;
    std::optional<scalars::IpAddr> resolved_ip;
    std::optional<std::string> push_token;  // the token's digest

    config::CheckType type() const { return config.type(); }
};

pg::Result<CheckRow> check_row(const pg::Row& row);

// Exactly the five stored words; any other text is a decode failure with
// "a stored check value is out of range".
pg::Result<Status> status_of(std::string_view text);

pg::Error out_of_range();

// The stored object with its row's type put back, decoded; none when it is
// not an object, already names a type, is not empty for a group or push
// check, or does not decode.
std::optional<config::CheckConfig> config_of(std::string_view type, const pg::Json& stored);

// The configuration's document without its type, as the column holds it.
pg::Json stored_config(const config::CheckConfig& c);

std::expected<Due, Error> into_due(CheckRow row);
std::expected<Check, Error> into_check(CheckRow row);

// A refused check (or defaults) write as the operator's field message; every
// other failure is a database error.
Error write_error(pg::Error e);

}  // namespace hub::fleet::checks::store::rows
