#pragma once

// Reading RFC 3339 date-times with their offset ("2026-03-09T12:00:00Z",
// "...+02:00", with any number of fraction digits) as UTC instants.

#include <chrono>
#include <optional>
#include <string_view>

namespace encoding {

// An RFC 3339 date-time with its offset, as the UTC instant it names;
// nothing for any other text or an instant beyond the clock's range.
std::optional<std::chrono::system_clock::time_point> read_date_time(std::string_view text);
// The same to the microsecond, for times far from now (years 0000 to 9999):
// fraction digits past the sixth are dropped.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> read_stored_date_time(
    std::string_view text);

}  // namespace encoding
