#pragma once

// The loop of the hub's daily jobs: a run as soon as the task starts, then
// one at 00:10 UTC each day; a failed run is tried again after 30 s,
// doubling to 960 s, then 1800 s, at most eight times and never later than
// the next planned run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "clock.hpp"

namespace hub::fleet::events::upkeep {

namespace asio = boost::asio;

// A run's end: nothing, or the job's fault word ("database", ...), a static
// lower-case text.
using Outcome = std::expected<void, std::string_view>;

// One run of a daily job at the instant given.
using Job = std::function<asio::awaitable<Outcome>(clock::Instant)>;

// Waits the given time (a steady timer in the hub; tests move their clock).
using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// The time of day of each planned run.
inline constexpr std::chrono::seconds planned_time{600};
// Consecutive failures after which no retry is made before the next
// planned run.
inline constexpr std::uint32_t most_retries = 8;

struct Plan {
    std::chrono::nanoseconds wait;
    std::uint32_t failures;  // the count to carry on
    friend bool operator==(const Plan&, const Plan&) = default;
};

// What to wait after a run that left `failures` consecutive failures,
// judged at `now`.
Plan plan(clock::Instant now, std::uint32_t failures);

// Runs `job` for ever (until its task is aborted), logging each failed run
// as WARN "daily job failed" with `job`, `fault` and `failures`.
asio::awaitable<void> run_daily(std::string_view name, clock::SharedClock clock, Job job,
                                Sleep sleep);

}  // namespace hub::fleet::events::upkeep
