/*
 * Checks how a probe result turns a check's stored failure count and status into its next state,
 * and which response time the resulting beat records. The table feeds stored state, result and
 * thresholds to evaluate with a fixed time, then passes the outcome on to Beat::of, so a row
 * covers both steps. Inversion, retries and the special result kinds are varied one against
 * another.
 */
#include "fleet/checks/evaluation.hpp"

#include <gtest/gtest.h>

#include "fleet/checks/store/attempts.hpp"

namespace hub::fleet::checks::evaluation {
namespace {

using namespace std::chrono_literals;
using probe::outcome::ProbeResult;
using probe::outcome::ResultKind;
using store::attempts::Beat;

// A fixed time lets the expected due times be compared exactly, as now + 60s or now + 20s.
const Instant now{std::chrono::seconds(1'800'000'000)};

ProbeResult result(bool ok, std::optional<std::chrono::nanoseconds> rt = std::nullopt,
                   ResultKind kind = ResultKind::Plain) {
    ProbeResult r;
    r.ok = ok;
    r.response_time = rt;
    r.kind = kind;
    return r;
}

TEST(Evaluation, EachResultGivesTheCheckItsNextState) {
    // In order: the interval of 60 seconds, the retry interval of 20 seconds, the slowest response
    // in milliseconds that still counts as up, the retries, and whether the result is inverted.
    // The variants below change just the retries or the inversion.
    const Thresholds normal{60, 20, 1000, 3, false};
    Thresholds inverted = normal;
    inverted.invert = true;
    Thresholds patient = normal;
    patient.retries = 255;
    Thresholds strict = normal;
    strict.retries = 0;
    Thresholds inverted_strict = inverted;
    inverted_strict.retries = 0;
    // The expected evaluation holds the failure count, the next due time and two statuses. While
    // retries last, the first status keeps the stored value and the second is Unknown.
    struct Case {
        const char* what;
        Stored stored;
        ProbeResult result;
        Thresholds t;
        Evaluation expected;
        // Set where the probe passed with a time and the outcome is Up or Degraded; a pass that
        // inversion turns into Down has none.
        std::optional<std::uint32_t> beat_ms;
    } cases[] = {
        {"a pass at the limit",
         {0, Status::Down},
         result(true, 1000ms),
         normal,
         {0, now + 60s, Status::Up, Status::Up},
         1000},
        {"a pass a nanosecond beyond",
         {0, Status::Up},
         result(true, 1000ms + 1ns),
         normal,
         {0, now + 60s, Status::Degraded, Status::Degraded},
         1000},
        {"a pass without a time",
         {2, Status::Up},
         result(true),
         normal,
         {0, now + 60s, Status::Up, Status::Up},
         std::nullopt},
        {"a starting pass",
         {0, Status::Up},
         result(true, 1ms, ResultKind::Starting),
         normal,
         {0, now + 60s, Status::Degraded, Status::Degraded},
         1},
        {"a warning on an inverted check",
         {0, Status::Up},
         result(false, 5ms, ResultKind::Warning),
         inverted,
         {0, now + 60s, Status::Degraded, Status::Degraded},
         std::nullopt},
        {"a first failure within the retries",
         {0, Status::Up},
         result(false, 5ms),
         normal,
         {1, now + 20s, Status::Up, Status::Unknown},
         std::nullopt},
        {"the third failure",
         {2, Status::Degraded},
         result(false),
         normal,
         {3, now + 20s, Status::Degraded, Status::Unknown},
         std::nullopt},
        {"the fourth failure",
         {3, Status::Up},
         result(false),
         normal,
         {4, now + 60s, Status::Down, Status::Down},
         std::nullopt},
        {"down and failing again",
         {9, Status::Down},
         result(false),
         normal,
         {10, now + 60s, Status::Down, Status::Down},
         std::nullopt},
        {"no retries",
         {0, Status::Up},
         result(false),
         strict,
         {1, now + 60s, Status::Down, Status::Down},
         std::nullopt},
        {"retries 255 honoured",
         {254, Status::Up},
         result(false),
         patient,
         {255, now + 20s, Status::Up, Status::Unknown},
         std::nullopt},
        {"the count saturates",
         {4294967295U, Status::Down},
         result(false),
         normal,
         {4294967295U, now + 60s, Status::Down, Status::Down},
         std::nullopt},
        {"an inverted check whose probe failed",
         {5, Status::Down},
         result(false, 3s),
         inverted,
         {0, now + 60s, Status::Up, Status::Up},
         std::nullopt},
        {"an inverted check whose probe passed",
         {0, Status::Up},
         result(true, 1ms),
         inverted_strict,
         {1, now + 60s, Status::Down, Status::Down},
         std::nullopt},
        {"undecided after seven failures",
         {7, Status::Down},
         result(false, std::nullopt, ResultKind::Undecided),
         normal,
         {0, now + 60s, Status::Unknown, Status::Unknown},
         std::nullopt},
        {"undecided on an inverted check",
         {0, Status::Up},
         result(true, 1ms, ResultKind::Undecided),
         inverted,
         {0, now + 60s, Status::Unknown, Status::Unknown},
         std::nullopt},
    };
    for (const Case& c : cases) {
        const Evaluation e = evaluate(c.stored, c.result, c.t, now);
        EXPECT_EQ(e, c.expected) << c.what;
        EXPECT_EQ(Beat::of(c.result, e, now).response_time_ms, c.beat_ms) << c.what;
    }
}

TEST(Evaluation, ABeatCapsItsResponseTime) {
    // 200 years are about 6.3e18 nanoseconds, which still fit a signed 64-bit count, but
    // 6307200000000 milliseconds do not fit the beat's 32 bits. The expected value is therefore
    // the largest one, not a wrapped remainder.
    const ProbeResult slow = result(true, std::chrono::hours(24 * 365 * 200));
    const Evaluation e = evaluate({}, slow, {60, 20, 600000, 3, false}, now);
    EXPECT_EQ(Beat::of(slow, e, now).response_time_ms, 4294967295U);
}

}  // namespace
}  // namespace hub::fleet::checks::evaluation
