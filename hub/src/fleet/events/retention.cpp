/*
 * Runs the daily upkeep of the day partitions of two logs: first it makes the partitions for the
 * days ahead, then it drops the days past their period. keep_partitions drives both halves and
 * hands each change to a helper that opens a transaction, makes the change and commits. The
 * cutoffs come from first_kept_day, worked out for two clocks. An error ends the run at once, and
 * the changes committed before it stay.
 */
#include "fleet/events/retention.hpp"

#include <algorithm>
#include <vector>

#include "calendar.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/store.hpp"

namespace hub::fleet::events {

namespace asio = boost::asio;

namespace {

constexpr process_log::Logger logger{"pelko_hub::fleet::events"};

constexpr std::string_view database_now_sql = "select pg_catalog.now()";
constexpr std::chrono::months audit_months{12};
// Both loops of keep_partitions walk this array, so its order is the order of work within a run.
constexpr retention::Log both_logs[] = {retention::Log::Events, retention::Log::Audit};

// One partition change in a scheduled transaction of its own.
asio::awaitable<pg::Result<void>> ensure_scheduled(pg::Pool pool, std::string_view parent,
                                                   Instant at) {
    auto tx = co_await store::scheduled_change(pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto made = co_await store::ensure_day_partition(*tx, parent, at);
    if (!made) {
        // Returns before the commit, so a failed change is not made permanent.
        co_return made;
    }
    co_return co_await tx->commit();
}

asio::awaitable<pg::Result<std::size_t>> drop_scheduled(pg::Pool pool, std::string_view parent,
                                                        std::chrono::sys_days cutoff, Instant now) {
    auto tx = co_await store::scheduled_change(pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto dropped = co_await store::drop_day_partitions_before(*tx, parent, cutoff, now);
    if (!dropped) {
        co_return std::unexpected(std::move(dropped.error()));
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(std::move(committed.error()));
    }
    // The count is given only after the commit, so it covers partitions that are really gone.
    co_return dropped->size();
}

}  // namespace

namespace retention {

std::string_view table(Log log) {
    return log == Log::Events ? store::event_log : store::audit_log;
}

std::chrono::sys_days first_kept_day(Log log, Instant now, std::uint32_t days) {
    using namespace std::chrono;
    const sys_days date = floor<std::chrono::days>(now);
    if (log == Log::Audit) {
        return calendar::months_before(date, audit_months) - std::chrono::days(1);
    }
    // A period beyond the calendar keeps everything.
    constexpr sys_days earliest = sys_days{year::min() / 1 / 1};
    // Compared as 64-bit day counts before any subtraction, as a large `days` would leave the
    // range of the calendar. Equality belongs here too, since the extra day taken off below would
    // step before `earliest`.
    if ((date - earliest).count() <= static_cast<std::int64_t>(days)) {
        return earliest;
    }
    // With `now` on day 100 and a period of 30 days this gives day 69: day 68 may go, day 69
    // stays.
    return date - std::chrono::days(days) - std::chrono::days(1);
}

}  // namespace retention

asio::awaitable<std::expected<void, Error>> keep_partitions(pg::Pool pool, Instant now,
                                                            std::uint32_t days) {
    for (int d = 0; d < retention::days_ahead; ++d) {
        const Instant day = now + std::chrono::days(d);
        for (const retention::Log log : both_logs) {
            auto made = co_await ensure_scheduled(pool, retention::table(log), day);
            if (!made) {
                co_return std::unexpected(Error{std::move(made.error())});
            }
        }
    }
    auto clock = co_await pool.query_value<StoredTime>(database_now_sql);
    if (!clock) {
        co_return std::unexpected(Error{std::move(clock.error())});
    }
    // The earlier of the hub's clock and the database's gives the more cautious bound. If the hub
    // runs three days ahead, the event log's two bounds below lie three days apart.
    const Instant earlier = std::min(now, Instant(*clock));
    std::size_t count = 0;
    for (const retention::Log log : both_logs) {
        const auto parent = retention::table(log);
        auto oldest = co_await store::oldest_day_partition(pool, parent);
        if (!oldest) {
            co_return std::unexpected(Error{std::move(oldest.error())});
        }
        const auto cutoffs =
            calendar::drop_cutoffs(*oldest, retention::first_kept_day(log, earlier, days),
                                   retention::first_kept_day(log, now, days));
        // Each cutoff is a transaction of its own, so a failure at one leaves the drops of those
        // before it in place.
        for (const auto cut : cutoffs) {
            auto dropped = co_await drop_scheduled(pool, parent, cut, now);
            if (!dropped) {
                co_return std::unexpected(Error{std::move(dropped.error())});
            }
            count += *dropped;
        }
    }
    if (count > 0) {
        logger.info("old event partitions dropped", {{"domain", "events"}, {"count", count}});
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::events
