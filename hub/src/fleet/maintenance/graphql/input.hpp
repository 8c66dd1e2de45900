#pragma once

// The window inputs of the maintenance mutations. The engine coerces an
// argument against these types (shape and type only: which fields a kind
// needs and every range are the form check's); a malformed value never
// reaches a resolver and is answered with the shared argument refusal.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/maintenance/model.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::maintenance::graphql::input {

struct WindowTargetInput {
    TargetType type = TargetType::Tag;
    std::string target;
};

// A field left out or sent as null is not given.
struct MaintenanceWindowInput {
    std::string name;
    WindowKind kind = WindowKind::Manual;
    std::string timezone;
    std::optional<UtcInstant> startsAt;
    std::optional<UtcInstant> endsAt;
    std::optional<UtcInstant> firstStartAt;
    std::optional<std::int32_t> everyDays;
    std::optional<std::vector<Weekday>> weekdays;
    std::optional<std::vector<std::int32_t>> daysOfMonth;
    std::optional<std::string> startTime;
    std::optional<std::int32_t> durationMinutes;
    std::vector<WindowTargetInput> targets;

    // The record of a value the engine coerced; nothing when it is not of
    // this shape, which only a fault of the hub can give.
    static std::optional<MaintenanceWindowInput> read(const boost::json::value& coerced);
};

// `MaintenanceWindowInput`, `WindowTargetInput` and the enums and scalar
// they name.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::maintenance::graphql::input
