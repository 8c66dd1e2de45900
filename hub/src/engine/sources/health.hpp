#pragma once

// An account's health, worked out from its bookkeeping: paused, needing a
// new key, stalled, starting, never synced or well.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/sources/model.hpp"

namespace hub::engine::sources {

struct HealthFacts {
    std::chrono::nanoseconds interval = least_interval;
    std::optional<Instant> last_started_at;
    std::optional<Instant> last_sync_at;
    std::optional<ErrorKind> last_error_kind;
    std::int32_t failures = 0;
    bool paused = false;
    bool consumer_on = true;

    static HealthFacts of(const Account& account, std::chrono::nanoseconds interval,
                          bool consumer_on);
};

Health health(const HealthFacts& facts, Instant now);

}  // namespace hub::engine::sources
