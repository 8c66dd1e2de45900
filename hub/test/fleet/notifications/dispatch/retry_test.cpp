/*
 * Pins the rule that turns a failed send into the time of its next try, or into no time when the
 * row is to be given up. A table checks which failures are retried at all after the first try, and
 * one failure taken through six tries checks the waits and where they end. All times are offsets
 * from one fixed instant, so the clock plays no part.
 */
#include "fleet/notifications/dispatch/retry.hpp"

#include <gtest/gtest.h>

#include "scalars.hpp"

namespace hub::fleet::notifications::dispatch {
namespace {

using failure::Failure;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text must be a valid date-time.
Instant at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(*scalars::read_date_time(text));
}

const Instant kT = at("2026-06-02T10:00:00Z");

TEST(Retry, FinalFailuresGiveUpAndOthersWaitLongerEachTry) {
    struct Case {
        Failure failure;
        bool retried;
    };
    using R = DeliveryReason;
    // The third member marks a failure transient and outweighs the rest: a 404 is final, but a
    // transient 404 is retried. A status or SMTP refusal without a code is retried too.
    const Case cases[] = {
        {{R::TargetNotPermitted, std::nullopt, false}, false},
        {{R::TargetNotPermitted, std::nullopt, true}, true},
        {{R::BadAddress, std::nullopt, false}, false},
        {{R::SecretUnreadable, std::nullopt, false}, false},
        {{R::SetupFailed, std::nullopt, false}, false},
        {{R::SetupFailed, std::nullopt, true}, true},
        {{R::ConnectionFailed, std::nullopt, false}, true},
        {{R::TlsFailed, std::nullopt, false}, true},
        {{R::TimedOut, std::nullopt, false}, true},
        {{R::NoStarttls, std::nullopt, false}, true},
        {{R::NotUnderstood, std::nullopt, false}, true},
        {{R::Unresolved, std::nullopt, false}, true},
        {{R::HttpStatus, 400, false}, false},
        {{R::HttpStatus, 404, false}, false},
        {{R::HttpStatus, 499, false}, false},
        {{R::HttpStatus, 408, false}, true},
        {{R::HttpStatus, 429, false}, true},
        {{R::HttpStatus, 301, false}, true},
        {{R::HttpStatus, 503, false}, true},
        {{R::HttpStatus, std::nullopt, false}, true},
        {{R::HttpStatus, 404, true}, true},
        {{R::SmtpRefused, 550, false}, false},
        {{R::SmtpRefused, 599, false}, false},
        {{R::SmtpRefused, 421, false}, true},
        {{R::SmtpRefused, std::nullopt, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stored(c.failure.reason)) + " " +
                     std::to_string(c.failure.code.value_or(-1)));
        EXPECT_EQ(retry::after_failure(c.failure, 1, kT).has_value(), c.retried);
    }

    const Failure busy{R::HttpStatus, 503, false};
    EXPECT_EQ(retry::after_failure(busy, 1, kT), kT + 60s);
    EXPECT_EQ(retry::after_failure(busy, 2, kT), kT + 300s);
    EXPECT_EQ(retry::after_failure(busy, 3, kT), kT + 900s);
    EXPECT_EQ(retry::after_failure(busy, 4, kT), kT + 3600s);
    // The fifth try is the last: four waits, then none.
    EXPECT_EQ(retry::after_failure(busy, 5, kT), std::nullopt);
    EXPECT_EQ(retry::after_failure(busy, 6, kT), std::nullopt);
}

}  // namespace
}  // namespace hub::fleet::notifications::dispatch
