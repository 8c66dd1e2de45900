#pragma once

// The checks area's share of the daily retention: heartbeat day partitions
// made ahead and dropped whole once past the operator's period, aggregates
// kept for fixed spans, heartbeats of deleted checks removed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>

#include "fleet/checks/error.hpp"
#include "pg/pool.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks {

namespace store::retention {

// The first day whose heartbeat partition is kept: the day before the date
// `days` days before `now`.
std::chrono::sys_days first_kept_day(pg::Timestamp now, std::uint32_t days);

// Minute rows older than 7 days, hour rows older than 90 and day rows older
// than 24 months, counted from the earlier of `now` and the database clock.
boost::asio::awaitable<std::expected<void, Error>> trim_aggregates(pg::Pool pool,
                                                                   pg::Timestamp now);

}  // namespace store::retention

// One run of the daily job; every failure is Database and ends the run.
boost::asio::awaitable<std::expected<void, Error>> drop_expired(pg::Pool pool, pg::Timestamp now,
                                                                std::uint32_t days);

}  // namespace hub::fleet::checks
