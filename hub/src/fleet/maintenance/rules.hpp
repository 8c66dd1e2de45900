#pragma once

// Turning an operator's window form into a window that may be stored. Pure:
// no database, no clock. Every problem is reported at once, in a fixed
// order, each on the field the form names.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/maintenance/model.hpp"

namespace hub::fleet::maintenance::rules {

inline constexpr std::size_t kLongestName = 100;
inline constexpr std::size_t kWeekDays = 7;
inline constexpr std::size_t kMostDaysOfMonth = 32;
inline constexpr std::int32_t kLongestDurationMinutes = 10080;

// The validated window, or every problem found (never an empty list).
std::expected<NewWindow, std::vector<api_errors::FieldError>> validate(const WindowForm& form);

// "HH:MM" in 24-hour form, nothing else, as a time of day.
std::expected<std::chrono::nanoseconds, api_errors::FieldError> start_time(std::string_view text);

// The days as stored, or the problem at the first that is neither -1 nor
// 1 to 31.
std::expected<std::vector<std::int8_t>, api_errors::FieldError> days_of_month(
    const std::vector<std::int32_t>& days);

}  // namespace hub::fleet::maintenance::rules
