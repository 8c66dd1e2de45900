#pragma once

// The watch that marks an agent stale when it sent no accepted batch for 30
// seconds, with one warning event per silence; the next accepted batch
// clears the mark.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/ingest/error.hpp"
#include "ids.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::metrics::ingest::stale {

inline constexpr std::chrono::seconds kPeriod{5};
inline constexpr std::chrono::seconds kSilence{30};

// One pass at the clock's now: every agent whose last batch is older than
// the silence limit. A device that fails is logged and passed over; the
// pass fails with the first such failure.
boost::asio::awaitable<std::expected<void, Error>> mark_stale(pg::Pool pool, events::Bus bus,
                                                              clock::SharedClock clock);

// The watch: a pass at once, then one each period, missed ticks skipped.
runtime::Task<void> spawn_stale_watch(boost::asio::any_io_executor executor, pg::Pool pool,
                                      events::Bus bus, clock::SharedClock clock);

}  // namespace hub::fleet::metrics::ingest::stale
