#pragma once

// The check as the API and the scheduler read it (the store's record), the
// figures worked out from it at an instant, one stored heartbeat as read
// back, and the change of a stored check.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fleet/checks/config/check_defaults.hpp"
#include "fleet/checks/config/definition.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/events/bus.hpp"

namespace hub::fleet::checks::model {

using Check = store::rows::Check;
using Instant = std::chrono::system_clock::time_point;

// One stored heartbeat: the bus carries the same record.
using Heartbeat = events::Beat;

// Whole days from `now` to the expiry (rounded toward negative infinity,
// clamped to the 32-bit range): the certificate of a TLS check or of an HTTP
// check whose address is https, the registration of a domain expiry check.
std::optional<std::int32_t> certificate_days_left(const Check& check, Instant now);
std::optional<std::int32_t> domain_days_left(const Check& check, Instant now);
// The rule both share: expiry minus now in whole seconds (truncated), then
// divided by a day rounding down. In microseconds, so that instants
// centuries apart do not overflow.
std::int32_t days_until(pg::Timestamp expiry, pg::Timestamp now);

// A stored value shown as a GraphQL Int: anything above the largest one
// shows as it.
std::int32_t capped(std::uint32_t value);

struct LeaveGroup {};
using ParentChange = std::variant<LeaveGroup, CheckId>;

// What one write changes of a stored check; every member left unset keeps
// the stored value.
struct CheckChange {
    std::optional<std::string> name;  // as sent: trimmed and judged by the update
    std::optional<Definition> config;
    std::optional<std::uint32_t> interval_seconds;
    std::optional<std::uint8_t> retries;
    std::optional<std::uint32_t> retry_interval_seconds;
    std::optional<std::uint32_t> degraded_threshold_ms;
    std::optional<bool> invert;
    std::optional<ParentChange> parent;
    // The operator's own edit (not a side effect such as regrouping).
    bool operator_edit = false;
};

}  // namespace hub::fleet::checks::model
