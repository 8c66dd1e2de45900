/*
 * Carries out one retention run over the heartbeat partitions and the uptime tables. drop_expired
 * leads: it creates the coming day partitions, drops the expired ones, has trim_aggregates cut the
 * three uptime tables, and last deletes beats whose check is gone. Each statement goes to the pool
 * by itself and the first failure returns at once, leaving the later steps to another run. Both
 * the caller's `now` and the database clock are consulted, because the two can disagree about what
 * is old.
 */
#include "fleet/checks/store/retention.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "calendar.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::fleet::checks {

namespace asio = boost::asio;

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks"};

constexpr std::int32_t kDaysAhead = 7;
// generate_series includes both ends, so 7 days ahead means eight calls: today and the seven days
// after it.
constexpr std::string_view kAhead =
    "SELECT checks.ensure_day_partition(day) FROM generate_series($1::timestamptz, "
    "$1::timestamptz + make_interval(days => $2), interval '1 day') AS day";
constexpr std::string_view kDrop = "SELECT checks.drop_day_partitions_before($1, $2)";
// The day is read from the last eight characters of each partition's name; the pattern keeps
// differently named children away from to_date. With no matching partition min() is null, which is
// why the result is read as an optional date.
constexpr std::string_view kOldest =
    "SELECT min(pg_catalog.to_date(pg_catalog.right(c.relname, 8), 'YYYYMMDD')) FROM "
    "pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid WHERE "
    "i.inhparent = 'checks.heartbeats'::pg_catalog.regclass AND c.relname ~ "
    "'^heartbeats_[0-9]{8}$'";
constexpr std::string_view kDatabaseNow = "SELECT pg_catalog.now()";
constexpr std::string_view kTrimMinute = "DELETE FROM checks.uptime_minute WHERE bucket < $1";
constexpr std::string_view kTrimHour = "DELETE FROM checks.uptime_hour WHERE bucket < $1";
constexpr std::string_view kTrimDay = "DELETE FROM checks.uptime_day WHERE bucket < $1";
constexpr std::string_view kOrphans =
    "DELETE FROM checks.heartbeats h WHERE NOT EXISTS (SELECT 1 FROM checks.checks c WHERE c.id "
    "= h.check_id)";

// 604800 seconds are 7 days and 7776000 are 90. The day rows use calendar months instead, whose
// length varies.
constexpr std::chrono::seconds kMinuteSpan{604800};
constexpr std::chrono::seconds kHourSpan{7776000};
constexpr std::chrono::months kDaySpan{24};

}  // namespace

namespace store::retention {

// The time of day is cut off first. With `days` 7 and `now` at 15:00 on the 10th, the date is the
// 10th, less 7 is the 3rd, less one more is the 2nd.
std::chrono::sys_days first_kept_day(pg::Timestamp now, std::uint32_t days) {
    using namespace std::chrono;
    const auto date = floor<std::chrono::days>(now);
    // A period beyond the calendar keeps everything.
    if (date.time_since_epoch().count() - static_cast<std::int64_t>(days) <
        sys_days{year{-32767} / 1 / 1}.time_since_epoch().count() + 1) {
        // The test above compares 64-bit day counts before any date is subtracted, so even the
        // largest `days` cannot wrap. Its + 1 allows for the extra day taken off below, which
        // would otherwise step past the earliest date.
        return sys_days{year{-32767} / 1 / 1};
    }
    return date - std::chrono::days(days) - std::chrono::days(1);
}

asio::awaitable<std::expected<void, Error>> trim_aggregates(pg::Pool pool, pg::Timestamp now) {
    auto clock = co_await pool.query_value<pg::Timestamp>(kDatabaseNow);
    if (!clock) {
        co_return std::unexpected(Error::of_database(std::move(clock.error())));
    }
    // The earlier clock decides: with the hub two hours ahead, counting from its own time would
    // delete rows two hours too soon. Rows exactly at a cut stay, as the deletes use a strict
    // comparison.
    const pg::Timestamp cut = std::min(now, *clock);
    const std::pair<std::string_view, pg::Timestamp> steps[] = {
        {kTrimMinute, cut - kMinuteSpan},
        {kTrimHour, cut - kHourSpan},
        {kTrimDay, calendar::months_before(cut, kDaySpan)},
    };
    for (const auto& [sql, before] : steps) {
        auto done = co_await pool.execute(sql, before);
        if (!done) {
            co_return std::unexpected(Error::of_database(std::move(done.error())));
        }
    }
    co_return std::expected<void, Error>{};
}

}  // namespace store::retention

asio::awaitable<std::expected<void, Error>> drop_expired(pg::Pool pool, pg::Timestamp now,
                                                         std::uint32_t days) {
    // From the start of the day: `now` + 7 days lies past the database's
    // window whenever the hub's clock runs a little ahead of it.
    const pg::Timestamp today = std::chrono::floor<std::chrono::days>(now);
    auto ahead = co_await pool.query(kAhead, today, kDaysAhead);
    if (!ahead) {
        co_return std::unexpected(Error::of_database(std::move(ahead.error())));
    }
    auto clock = co_await pool.query_value<pg::Timestamp>(kDatabaseNow);
    if (!clock) {
        co_return std::unexpected(Error::of_database(std::move(clock.error())));
    }
    auto oldest = co_await pool.query_value<std::optional<pg::Date>>(kOldest);
    if (!oldest) {
        co_return std::unexpected(Error::of_database(std::move(oldest.error())));
    }
    const pg::Date cutoff = store::retention::first_kept_day(now, days);
    // `bound` is never later than `cutoff`, as it starts from the earlier clock. They differ when
    // the hub has passed midnight and the database has not: `bound` is then one day earlier.
    const pg::Date bound = store::retention::first_kept_day(std::min(now, *clock), days);
    std::string names;
    std::size_t count = 0;
    for (const pg::Date cut : calendar::drop_cutoffs(*oldest, bound, cutoff)) {
        auto dropped = co_await pool.query(kDrop, cut, now);
        if (!dropped) {
            co_return std::unexpected(Error::of_database(std::move(dropped.error())));
        }
        for (const pg::Row& row : *dropped) {
            auto n = row.get<std::string>(0);
            if (!n) {
                co_return std::unexpected(Error::of_database(std::move(n.error())));
            }
            names += (names.empty() ? "" : ",") + *n;
            ++count;
        }
    }
    // One log line covers all the cuts of the run, and a run that drops nothing logs nothing.
    if (count > 0) {
        logger.info("old heartbeat partitions dropped",
                    {{"domain", "checks"}, {"dropped", names}, {"count", count}});
    }
    // `now` goes in unadjusted because trim_aggregates compares it with the database clock itself.
    auto trimmed = co_await store::retention::trim_aggregates(pool, now);
    if (!trimmed) {
        co_return std::unexpected(std::move(trimmed.error()));
    }
    // Coming after the drops, this delete has no need to search the partitions already removed.
    auto orphans = co_await pool.execute(kOrphans);
    if (!orphans) {
        co_return std::unexpected(Error::of_database(std::move(orphans.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::checks
