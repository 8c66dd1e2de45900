#include "fleet/checks/store/retention.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"

namespace hub::fleet::checks {

namespace asio = boost::asio;

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks"};

constexpr std::int32_t kDaysAhead = 7;
constexpr std::string_view kAhead =
    "SELECT checks.ensure_day_partition(day) FROM generate_series($1::timestamptz, "
    "$1::timestamptz + make_interval(days => $2), interval '1 day') AS day";
constexpr std::string_view kDrop = "SELECT checks.drop_day_partitions_before($1, $2)";
constexpr std::string_view kDatabaseNow = "SELECT pg_catalog.now()";
constexpr std::string_view kTrimMinute = "DELETE FROM checks.uptime_minute WHERE bucket < $1";
constexpr std::string_view kTrimHour = "DELETE FROM checks.uptime_hour WHERE bucket < $1";
constexpr std::string_view kTrimDay = "DELETE FROM checks.uptime_day WHERE bucket < $1";
constexpr std::string_view kOrphans =
    "DELETE FROM checks.heartbeats h WHERE NOT EXISTS (SELECT 1 FROM checks.checks c WHERE c.id "
    "= h.check_id)";

constexpr std::chrono::seconds kMinuteSpan{604800};
constexpr std::chrono::seconds kHourSpan{7776000};
constexpr std::chrono::months kDaySpan{24};

// The same wall time `months` calendar months earlier (the day clamped to
// the shorter month).
pg::Timestamp months_before(pg::Timestamp at, std::chrono::months months) {
    using namespace std::chrono;
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    year_month_day earlier = ymd - months;
    if (!earlier.ok()) {
        earlier = year_month_day_last{earlier.year(), month_day_last{earlier.month()}};
    }
    return sys_days{earlier} + (at - day);
}

}  // namespace

namespace store::retention {

std::chrono::sys_days first_kept_day(pg::Timestamp now, std::uint32_t days) {
    using namespace std::chrono;
    const auto date = floor<std::chrono::days>(now);
    // A period beyond the calendar keeps everything.
    if (date.time_since_epoch().count() - static_cast<std::int64_t>(days) <
        sys_days{year{-32767} / 1 / 1}.time_since_epoch().count() + 1) {
        return sys_days{year{-32767} / 1 / 1};
    }
    return date - std::chrono::days(days) - std::chrono::days(1);
}

asio::awaitable<std::expected<void, Error>> trim_aggregates(pg::Pool pool, pg::Timestamp now) {
    auto clock = co_await pool.query_value<pg::Timestamp>(kDatabaseNow);
    if (!clock) {
        co_return std::unexpected(Error::of_database(std::move(clock.error())));
    }
    const pg::Timestamp cut = std::min(now, *clock);
    const std::pair<std::string_view, pg::Timestamp> steps[] = {
        {kTrimMinute, cut - kMinuteSpan},
        {kTrimHour, cut - kHourSpan},
        {kTrimDay, months_before(cut, kDaySpan)},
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
    auto ahead = co_await pool.query(kAhead, now, kDaysAhead);
    if (!ahead) {
        co_return std::unexpected(Error::of_database(std::move(ahead.error())));
    }
    const pg::Date cutoff = store::retention::first_kept_day(now, days);
    auto dropped = co_await pool.query(kDrop, cutoff, now);
    if (!dropped) {
        co_return std::unexpected(Error::of_database(std::move(dropped.error())));
    }
    if (!dropped->empty()) {
        std::string names;
        for (const pg::Row& row : *dropped) {
            auto n = row.get<std::string>(0);
            if (!n) {
                co_return std::unexpected(Error::of_database(std::move(n.error())));
            }
            names += (names.empty() ? "" : ",") + *n;
        }
        logger.info("old heartbeat partitions dropped", {{"domain", "checks"}, {"dropped", names}});
    }
    auto trimmed = co_await store::retention::trim_aggregates(pool, now);
    if (!trimmed) {
        co_return std::unexpected(std::move(trimmed.error()));
    }
    auto orphans = co_await pool.execute(kOrphans);
    if (!orphans) {
        co_return std::unexpected(Error::of_database(std::move(orphans.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::checks
