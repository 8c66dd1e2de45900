#pragma once

// The event store's share of the daily retention: day partitions of both
// logs made a week ahead, and whole days dropped once past their period
// (the event log's from the operator's period, the audit log's after twelve
// calendar months). Every partition change is a short transaction of its
// own under the scheduled lock limit, so live writers never queue behind it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "fleet/events/events.hpp"
#include "fleet/events/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::events {

namespace retention {

// Which of the two logs.
enum class Log { Events, Audit };

// "event_log" or "audit_log".
std::string_view table(Log log);

// The first UTC day whose partition is kept: the day before the date `days`
// days (the event log) or twelve calendar months (the audit log, which
// ignores `days`) before `now`.
std::chrono::sys_days first_kept_day(Log log, Instant now, std::uint32_t days);

// Today and the seven days after it.
inline constexpr int days_ahead = 8;

}  // namespace retention

// One run of the daily job: the partitions ahead, day by day, each day the
// event log's and then the audit log's; then the old days of the event log
// and of the audit log. The first failure ends the run; `fault` names it.
boost::asio::awaitable<std::expected<void, Error>> keep_partitions(pg::Pool pool, Instant now,
                                                                   std::uint32_t days);

}  // namespace hub::fleet::events
