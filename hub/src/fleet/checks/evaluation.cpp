/*
 * Sorts a result into undecided, failed or passed, and carries the failure count forward until it
 * exceeds the allowed retries.
 */
#include "fleet/checks/evaluation.hpp"

#include <chrono>
#include <limits>

namespace hub::fleet::checks::evaluation {

using probe::outcome::ResultKind;

Evaluation evaluate(Stored stored, const probe::outcome::ProbeResult& result, const Thresholds& t,
                    Instant now) {
    const Instant after_interval = now + std::chrono::seconds(t.interval_seconds);
    if (result.kind == ResultKind::Undecided) {
        return {0, after_interval, Status::Unknown, Status::Unknown};
    }
    // An inverted check fails when the probe succeeds, so equality of the two flags is the
    // failure.
    if (result.ok == t.invert) {
        // The count stops at its maximum, since wrapping to 0 would make a long outage look like a
        // first retry.
        const std::uint32_t count = stored.failures == std::numeric_limits<std::uint32_t>::max()
                                        ? stored.failures
                                        : stored.failures + 1;
        // With 3 retries, failures 1 to 3 keep the stored status and come back after the retry
        // interval; the fourth turns it Down.
        if (count <= t.retries) {
            return {count, now + std::chrono::seconds(t.retry_interval_seconds), stored.status,
                    Status::Unknown};
        }
        return {count, after_interval, Status::Down, Status::Down};
    }
    Status shown = Status::Up;
    if (result.kind == ResultKind::Starting || result.kind == ResultKind::Warning) {
        shown = Status::Degraded;
    } else if (!t.invert && result.response_time &&
               *result.response_time > std::chrono::milliseconds(t.degraded_threshold_ms)) {
        shown = Status::Degraded;
    }
    return {0, after_interval, shown, shown};
}

}  // namespace hub::fleet::checks::evaluation
