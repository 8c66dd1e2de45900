#pragma once

// The check scheduler: one task of the hub that once a second starts an
// attempt for every check whose due time has come, at most 32 at once.
// Missed seconds are not made up: a long pass only pushes the next one back.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>

#include "clock.hpp"
#include "fleet/checks/scheduler/attempt.hpp"
#include "fleet/events/bus.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::checks::scheduler {

inline constexpr std::chrono::seconds kPeriod{1};

// Runs until the returned task is aborted (or the process ends).
runtime::Task<void> spawn_scheduler(boost::asio::any_io_executor ex, pg::Pool pool,
                                    std::optional<events::Bus> bus, clock::SharedClock clock,
                                    attempt::Probing probing);

}  // namespace hub::fleet::checks::scheduler
