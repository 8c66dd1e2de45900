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

// Monday first.
enum class Weekday { Mon, Tue, Wed, Thu, Fri, Sat, Sun };
// "mon" ... "sun"
std::string_view json_word(Weekday day);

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

enum class TargetType { Device, Check, Tag };
std::string_view stored(TargetType type);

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
