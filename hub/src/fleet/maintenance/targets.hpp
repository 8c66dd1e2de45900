#pragma once

// Checking the targets an operator submits: device and check ids in any of
// the four UUID forms, tags as short plain text; a repeat is dropped quietly.

#include <expected>
#include <vector>

#include "api_errors.hpp"
#include "fleet/maintenance/model.hpp"

namespace hub::fleet::maintenance::targets {

inline constexpr std::size_t kMostTargets = 100;
inline constexpr std::size_t kLongestTag = 32;

// Every problem on the path `targets`, each naming the target's position;
// otherwise the targets in submission order without repeats.
std::expected<std::vector<Target>, std::vector<api_errors::FieldError>> validate(
    const std::vector<TargetEntry>& submitted);

}  // namespace hub::fleet::maintenance::targets
