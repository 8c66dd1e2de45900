/*
 * Sorts a reply by status and rate-limit headers into a refused key, a limit with an end time, or
 * clear, keeping no state.
 */
#include "engine/sources/acquisition/verdict.hpp"

#include <algorithm>

namespace hub::engine::sources::acquisition::verdict {

ReplyVerdict judge(std::uint16_t status, const transport::Limits& limits, clock::Instant now) {
    if (status == 401) {
        return KeyRefused{};
    }
    // A 403 without either sign of a limit is Clear.
    if ((status == 403 || status == 429) &&
        (limits.remaining == std::uint64_t{0} || limits.retry_after.has_value())) {
        clock::Instant candidate;
        const auto reset = transport::reset_instant(limits.reset);
        if (limits.retry_after && *limits.retry_after < (std::uint64_t{1} << 63)) {
            const auto wait = std::min<std::uint64_t>(*limits.retry_after, longest_limit.count());
            candidate = now + std::chrono::seconds(static_cast<std::int64_t>(wait));
        } else if (reset) {
            candidate = *reset;
        } else {
            candidate = now + unnamed_limit;
        }
        // A reset already past becomes `now`, and a distant one is cut to the longest limit, so a
        // bad header cannot block for longer.
        return LimitedUntil{std::clamp(candidate, now, now + longest_limit)};
    }
    return Clear{};
}

}  // namespace hub::engine::sources::acquisition::verdict
