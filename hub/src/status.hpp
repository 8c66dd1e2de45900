#pragma once

// The health of a check or a device.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace hub::status {

enum class Status { Up, Down, Degraded, Maintenance, Unknown };

// "UP", "DOWN", ...
std::string_view graphql_name(Status s);
std::optional<Status> from_graphql_name(std::string_view name);

// The stored word: "up", "down", ...
std::string_view stored(Status s);
// Exactly the five stored words, case-sensitive.
std::optional<Status> from_stored(std::string_view word);

// Down 4, degraded 3, unknown 2, maintenance 1, up 0.
int severity(Status s);

// The status of the highest severity; `first` when `rest` is empty.
Status roll_up(Status first, std::initializer_list<Status> rest);

template <class Range>
Status roll_up_range(Status first, const Range& rest) {
    Status out = first;
    for (Status s : rest) {
        if (severity(s) > severity(out)) {
            out = s;
        }
    }
    return out;
}

}  // namespace hub::status
