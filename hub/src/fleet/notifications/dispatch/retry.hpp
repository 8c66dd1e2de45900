#pragma once

// When a failed notice is tried again: after 60, 300, 900 and 3600 seconds
// for tries 1 to 4, never after the fifth, and never for a failure that
// another try cannot mend (a refused target, a bad address or setup, a 4xx
// status other than 408 and 429, a 5xx SMTP reply).

#include <cstdint>
#include <optional>

#include "fleet/notifications/dispatch/failure.hpp"

namespace hub::fleet::notifications::dispatch::retry {

// `attempt` counts the try that failed (1 for the first). Nothing: give up.
std::optional<Instant> after_failure(const failure::Failure& f, std::uint32_t attempt, Instant at);

}  // namespace hub::fleet::notifications::dispatch::retry
