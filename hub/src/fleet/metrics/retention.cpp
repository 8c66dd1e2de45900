/*
 * Runs the daily upkeep of the metrics tables. keep_partitions makes the coming days' partitions
 * first and then calls drop_expired_partitions, which derives one set of cut-offs and works from
 * the sample partitions through the aggregates to the series and their leftover samples. The order
 * matters, because a series counts as idle only once its aggregate rows are gone, and removing a
 * series can leave samples without an owner. The statements go to the pool one by one, with no
 * transaction around them, so an error ends the pass and keeps what was already done; the next
 * pass can repeat it.
 */
#include "fleet/metrics/retention.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace hub::fleet::metrics::retention {

namespace {

// generate_series includes both ends, so with $2 = 7 it yields eight days: today and the seven
// after it.
constexpr std::string_view kEnsureDays =
    "SELECT metrics.ensure_day_partition(day) FROM generate_series($1::timestamptz, "
    "$1::timestamptz + make_interval(days => $2), interval '1 day') AS day";
constexpr std::string_view kDatabaseNow = "SELECT pg_catalog.now()";
constexpr std::string_view kDropPartitions = "SELECT metrics.drop_day_partitions_before($1, $2)";
constexpr std::string_view kTrimMinute = "DELETE FROM metrics.minute WHERE bucket < $1";
constexpr std::string_view kTrimHour = "DELETE FROM metrics.hour WHERE bucket < $1";
constexpr std::string_view kTrimDay = "DELETE FROM metrics.day WHERE bucket < $1";
// A series must be missing from the three aggregate tables and have no sample at or after $1.
// Older samples do not save it; kDeleteOrphans removes them afterwards.
constexpr std::string_view kDeleteIdleSeries =
    "DELETE FROM metrics.series s WHERE NOT EXISTS (SELECT 1 FROM metrics.minute a WHERE "
    "a.series_id = s.id) AND NOT EXISTS (SELECT 1 FROM metrics.hour a WHERE a.series_id = s.id) "
    "AND NOT EXISTS (SELECT 1 FROM metrics.day a WHERE a.series_id = s.id) AND NOT EXISTS "
    "(SELECT 1 FROM metrics.samples m WHERE m.series_id = s.id AND m.at >= $1)";
constexpr std::string_view kDeleteOrphans =
    "DELETE FROM metrics.samples m WHERE NOT EXISTS (SELECT 1 FROM metrics.series s WHERE s.id = "
    "m.series_id)";

Error database(pg::Error e) {
    return Error::of_database(std::move(e));
}

}  // namespace

// Rounding the samples cut-off down keeps the partly expired day whole, since samples go by day
// partition. With 30 days kept and now at 31 January 10:00, the difference is 1 January 10:00 and
// the cut-off 1 January 00:00.
Cutoffs cutoffs(const Retention& retention, Instant now) {
    return Cutoffs{std::chrono::floor<std::chrono::days>(now - retention.samples),
                   now - retention.minute, now - retention.hour, now - retention.day};
}

Instant start_of_day(Instant at) {
    return std::chrono::floor<std::chrono::days>(at);
}

asio::awaitable<std::expected<void, Error>> keep_partitions(pg::Pool pool, Instant now,
                                                            std::int32_t days) {
    const Instant today = start_of_day(now);
    auto ensured = co_await pool.execute(kEnsureDays, today, kDaysAhead);
    if (!ensured) {
        co_return std::unexpected(database(std::move(ensured.error())));
    }
    // The aggregate spans keep their defaults; `days` replaces the samples span alone.
    Retention retention;
    retention.samples = std::chrono::days{days};
    auto dropped = co_await drop_expired_partitions(std::move(pool), retention, now);
    if (!dropped) {
        co_return std::unexpected(std::move(dropped.error()));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::vector<std::string>, Error>> drop_expired_partitions(
    pg::Pool pool, Retention retention, Instant now) {
    auto database_now = co_await pool.query_value<Instant>(kDatabaseNow);
    if (!database_now) {
        co_return std::unexpected(database(std::move(database_now.error())));
    }
    // Both the cut-offs and the statement's second argument come from this one instant. A hub
    // clock running two days ahead would otherwise expire data two days early.
    const Instant present = std::min(now, *database_now);
    const Cutoffs cut = cutoffs(retention, present);
    auto rows = co_await pool.query(kDropPartitions, cut.samples, present);
    if (!rows) {
        co_return std::unexpected(database(std::move(rows.error())));
    }
    std::vector<std::string> dropped;
    for (const pg::Row& row : *rows) {
        auto name = row.get<std::string>(0);
        if (!name) {
            co_return std::unexpected(database(std::move(name.error())));
        }
        dropped.push_back(std::move(*name));
    }
    // Must come before the idle check: an expired aggregate row still in its table would keep its
    // series alive for another pass.
    auto trimmed = co_await trim_aggregates(pool, cut);
    if (!trimmed) {
        co_return std::unexpected(std::move(trimmed.error()));
    }
    // The minute cut-off doubles as the idle limit, so by default a series with a sample in the
    // last seven days stays even without any aggregate row.
    auto idle = co_await delete_idle_series(pool, cut.minute);
    if (!idle) {
        co_return std::unexpected(std::move(idle.error()));
    }
    // Samples may be kept longer than the seven-day idle limit, so a series deleted just above can
    // leave older ones behind in partitions that are still kept.
    auto orphans = co_await pool.execute(kDeleteOrphans);
    if (!orphans) {
        co_return std::unexpected(database(std::move(orphans.error())));
    }
    co_return dropped;
}

asio::awaitable<std::expected<void, Error>> trim_aggregates(pg::Pool pool, Cutoffs cutoffs) {
    // Named before the loop: GCC 12 mishandles a braced list in a coroutine.
    const std::array<std::pair<std::string_view, Instant>, 3> trims{
        {{kTrimMinute, cutoffs.minute}, {kTrimHour, cutoffs.hour}, {kTrimDay, cutoffs.day}}};
    // The comparison is on the bucket's start: with a cut-off of 10:30 the hour bucket of 10:00
    // goes whole, although it reaches to 11:00. The first failure leaves the remaining tables
    // untrimmed.
    for (const auto& [sql, cut] : trims) {
        auto done = co_await pool.execute(sql, cut);
        if (!done) {
            co_return std::unexpected(database(std::move(done.error())));
        }
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> delete_idle_series(pg::Pool pool, Instant since) {
    auto done = co_await pool.execute(kDeleteIdleSeries, since);
    if (!done) {
        co_return std::unexpected(database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::metrics::retention
