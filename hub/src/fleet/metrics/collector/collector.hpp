#pragma once

// The SSH metrics collector task: a round every 30 seconds on a fixed grid,
// a late round followed at once by the next and the missed ticks dropped.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/collector/collection.hpp"
#include "fleet/metrics/feed.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::metrics::collector {

inline constexpr std::chrono::seconds kPeriod{30};

// When the round after tick number `tick` (which ran at grid + tick
// periods) starts, given that it ended at `now`, and that round's tick
// number: the next grid point, or at once when it has passed (then the
// tick after falls back onto the grid).
std::pair<std::chrono::steady_clock::time_point, std::uint64_t> next_tick(
    std::chrono::steady_clock::time_point grid, std::uint64_t tick,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration period);

// Runs until the task is aborted.
runtime::Task<void> spawn_collector(boost::asio::any_io_executor ex, pg::Pool pool, feed::Feed feed,
                                    events::Bus bus, clock::SharedClock clock,
                                    Collecting collecting);

}  // namespace hub::fleet::metrics::collector
