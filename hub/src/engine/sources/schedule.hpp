#pragma once

// When an account syncs next after a run: its poll interval, doubled per
// failure in a row up to a ceiling, and never before a rate limit's end.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/sources/model.hpp"

namespace hub::engine::sources::schedule {

// Failures beyond this double the delay no further.
inline constexpr std::int32_t doubling_limit = 16;
// The longest back-off delay (6 hours).
inline constexpr std::chrono::seconds backoff_ceiling{21600};

Instant next(Instant now, std::chrono::seconds interval, std::int32_t failures,
             std::optional<Instant> earliest);

}  // namespace hub::engine::sources::schedule
