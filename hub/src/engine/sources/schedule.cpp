#include "engine/sources/schedule.hpp"

#include <algorithm>

namespace hub::engine::sources::schedule {

Instant next(Instant now, std::chrono::seconds interval, std::int32_t failures,
             std::optional<Instant> earliest) {
    std::chrono::seconds delay = interval;
    if (failures > 0) {
        const int doublings = std::min(failures, doubling_limit);
        // Capped before it can overflow: 2^16 times any interval above the
        // ceiling is above it too.
        const auto backoff = interval.count() > backoff_ceiling.count()
                                 ? interval
                                 : std::chrono::seconds(interval.count() << doublings);
        const auto capped = std::min(backoff, backoff_ceiling);
        delay = std::max(interval, capped);
    }
    const Instant at = now + delay;
    if (earliest && *earliest > at) {
        return *earliest;
    }
    return at;
}

}  // namespace hub::engine::sources::schedule
