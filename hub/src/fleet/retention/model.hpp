#pragma once

// What the operator's retention periods apply to: four kinds of stored
// data, each with the range its period may be set in and its default.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::fleet::retention::model {

// In the order the operator sees them; the order indexes `Periods`.
enum class Subject : std::uint8_t { Heartbeats, Metrics, Events, Deliveries };

inline constexpr std::array<Subject, 4> subjects = {Subject::Heartbeats, Subject::Metrics,
                                                    Subject::Events, Subject::Deliveries};

// Whole days, both ends included. The database's check states the same.
struct Range {
    std::uint16_t min;
    std::uint16_t max;
    std::uint16_t fallback;  // the default
};

constexpr std::size_t index(Subject s) {
    return static_cast<std::size_t>(s);
}

constexpr Range range(Subject s) {
    constexpr std::array<Range, 4> ranges = {Range{1, 400, 30}, Range{1, 400, 30},
                                             Range{30, 365, 90}, Range{7, 365, 30}};
    return ranges[index(s)];
}

// "heartbeats", "metrics", "events", "deliveries".
std::string_view stored(Subject s);
// "HEARTBEATS", ...
std::string_view api_name(Subject s);

// Exact matches only (length and case).
std::optional<Subject> from_stored(std::string_view text);
std::optional<Subject> from_api_name(std::string_view name);

}  // namespace hub::fleet::retention::model
