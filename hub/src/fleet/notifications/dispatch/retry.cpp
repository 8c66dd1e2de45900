/*
 * Works out from a failure and its try number when the next try is due: final rules out failures
 * not worth repeating, then the try number picks the delay.
 */
#include "fleet/notifications/dispatch/retry.hpp"

#include <array>
#include <chrono>

namespace hub::fleet::notifications::dispatch::retry {

namespace {

using std::chrono::seconds;

// The wait after tries 1 to 4; the fifth failure gives up.
constexpr std::array<seconds, 4> kDelays = {seconds(60), seconds(300), seconds(900), seconds(3600)};

bool in(std::optional<std::int32_t> code, std::int32_t low, std::int32_t high) {
    return code && *code >= low && *code <= high;
}

// A transient mark outweighs the reason. An HttpStatus of 302 or 503, or one without a code, is
// not final.
bool final(const failure::Failure& f) {
    if (f.transient) {
        return false;
    }
    switch (f.reason) {
        case DeliveryReason::TargetNotPermitted:
        case DeliveryReason::BadAddress:
        case DeliveryReason::SecretUnreadable:
        case DeliveryReason::SetupFailed:
            return true;
        case DeliveryReason::HttpStatus:
            // A request timeout and too many requests pass with time.
            return in(f.code, 400, 499) && *f.code != 408 && *f.code != 429;
        case DeliveryReason::SmtpRefused:
            return in(f.code, 500, 599);
        default:
            return false;
    }
}

}  // namespace

std::optional<Instant> after_failure(const failure::Failure& f, std::uint32_t attempt, Instant at) {
    // Try 0 is refused because attempt - 1 is unsigned and would wrap; try 1 reads kDelays[0], 60
    // seconds.
    if (final(f) || attempt < 1 || attempt > kDelays.size()) {
        return std::nullopt;
    }
    return at + kDelays[attempt - 1];
}

}  // namespace hub::fleet::notifications::dispatch::retry
