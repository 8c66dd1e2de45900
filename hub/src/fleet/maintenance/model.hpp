#pragma once

// What a maintenance window is: its kind, its timing rule (stored as one
// JSON document), the zone its wall-clock times are read in, its targets,
// and the area's error.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "ids.hpp"
#include "pg/error.hpp"

namespace date {
class time_zone;
}

namespace hub::fleet::maintenance {

using ids::CheckId;
using ids::DeviceId;
using ids::WindowId;
using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;
using StoredTime = std::chrono::sys_time<std::chrono::microseconds>;

enum class WindowKind { Manual, Single, RecurringInterval, RecurringWeekday, RecurringDayOfMonth };
// "manual", "single", "recurring_interval", ...
std::string_view stored(WindowKind kind);
// "MANUAL", "SINGLE", "RECURRING_INTERVAL", ...
std::string_view graphql_name(WindowKind kind);
std::optional<WindowKind> window_kind_from_graphql(std::string_view name);

// Monday first.
enum class Weekday { Mon, Tue, Wed, Thu, Fri, Sat, Sun };
// "mon" ... "sun"
std::string_view json_word(Weekday day);
std::optional<Weekday> weekday_from_json_word(std::string_view word);
// "MON" ... "SUN"
std::string_view graphql_name(Weekday day);
std::optional<Weekday> weekday_from_graphql(std::string_view name);

namespace rule {
struct Manual {};
struct Single {
    UtcInstant starts_at;
    UtcInstant ends_at;
};
struct RecurringInterval {
    UtcInstant first_start_at;
    std::uint32_t every_days = 1;
    std::uint32_t duration_minutes = 1;
};
struct RecurringWeekday {
    std::vector<Weekday> weekdays;
    std::chrono::nanoseconds start_time{0};  // local time of day
    std::uint32_t duration_minutes = 1;
};
struct RecurringDayOfMonth {
    std::vector<std::int8_t> days_of_month;  // 1 to 31, or -1 for the last day
    std::chrono::nanoseconds start_time{0};
    std::uint32_t duration_minutes = 1;
};
}  // namespace rule

using WindowRule = std::variant<rule::Manual, rule::Single, rule::RecurringInterval,
                                rule::RecurringWeekday, rule::RecurringDayOfMonth>;

WindowKind kind_of(const WindowRule& rule);

// Reads a stored rule document; the reason names the missing or bad member.
std::expected<WindowRule, std::string> read_rule(const boost::json::value& document);

// The rule document: `kind` first, then the kind's members in their order;
// instants in UTC ending in "Z" with a fraction only when they have one,
// the start time as HH:MM:SS.
boost::json::object rule_document(const WindowRule& rule);
// The same, written compactly for the `rule` column.
std::string rule_text(const WindowRule& rule);
// "2025-03-01T11:00:00Z", "2025-03-01T11:00:00.250Z"
std::string rule_instant_text(UtcInstant at);
// "03:00:00"
std::string start_time_text(std::chrono::nanoseconds time_of_day);

enum class TargetType { Device, Check, Tag };
std::string_view stored(TargetType type);
// "DEVICE", "CHECK", "TAG"
std::string_view graphql_name(TargetType type);
std::optional<TargetType> target_type_from_graphql(std::string_view name);

struct Target {
    std::variant<DeviceId, CheckId, std::string> what;

    TargetType type() const;
    // The id as a hyphenated lower-case UUID, or the tag text.
    std::string value() const;
};

struct Window {
    WindowId id;
    std::string name;
    const date::time_zone* timezone = nullptr;  // always a known zone
    WindowRule rule;
    bool active_manual = false;
    std::vector<Target> targets;
    StoredTime created_at;
    StoredTime updated_at;
};

namespace graphql::input {
struct MaintenanceWindowInput;
}

// One target as the operator entered it, before it is checked.
struct TargetEntry {
    TargetType type = TargetType::Tag;
    std::string text;
};

// What the operator asked for, field by field as the API input has it; a
// field sent as null counts as not given. Nothing in it is checked yet.
struct WindowForm {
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
    std::vector<TargetEntry> targets;

    // Moves every value of the parsed input over unchanged.
    static WindowForm from(graphql::input::MaintenanceWindowInput input);
};

// A window that passed validation, ready for the store.
struct NewWindow {
    std::string name;                           // trimmed
    const date::time_zone* timezone = nullptr;  // a known zone
    WindowRule rule;
    std::vector<Target> targets;  // repeats dropped
};

struct Error {
    enum class Kind { NotFound, Validation, Database };
    Kind kind = Kind::Database;
    WindowId window;                               // NotFound
    std::vector<api_errors::FieldError> problems;  // Validation
    pg::Error database;                            // Database
};
// "maintenance window … not found", "input is not valid: …", "database error"
std::string describe(const Error& e);

}  // namespace hub::fleet::maintenance
