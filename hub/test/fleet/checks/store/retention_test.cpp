/*
 * Tests how old check data is removed. The first test is date arithmetic only: first_kept_day
 * gives the oldest day to keep for an instant and a number of days. The second puts rows on both
 * sides of the limits, runs drop_expired three times against a database, and then compares the
 * remaining rows, the partitions and the log.
 */
#include "fleet/checks/store/retention.hpp"

#include <gtest/gtest.h>

#include "fleet/events/process_log.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;

// The text has to be a valid date-time, because the parsed value is used without a check.
pg::Timestamp at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(*scalars::read_date_time(text));
}

// Thirty days before 2026-12-15 is 11-15, and the day before that is 11-14. With 1 day it is 12-14
// and then 12-13. From 2027-01-31 thirty days lead to 01-01, so the first kept day falls in the
// old year.
TEST(Retention, TheFirstKeptDayIsTheDayBeforeThePeriodsStart) {
    using namespace std::chrono;
    struct Case {
        const char* now;
        std::uint32_t days;
        sys_days kept;
    } cases[] = {
        {"2026-12-15T10:00:00+00:00", 30, 2026y / 11 / 14},
        {"2026-12-15T10:00:00+00:00", 1, 2026y / 12 / 13},
        {"2027-01-31T00:30:00+00:00", 30, 2026y / 12 / 31},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store::retention::first_kept_day(at(c.now), c.days), c.kept) << c.now;
    }
}

TEST(Retention, DropsOldPartitionsTrimsAggregatesAndOrphans) {
    test_support::MigratedDatabase migrated;
    const auto& db = migrated.database();
    const auto site = inv::add_site(db, "lab", "10.1.0.0/16");
    const auto device = inv::add_device(db, site, "nas");
    const auto kept = inv::add_check(db, device, "ping");
    const auto gone = inv::add_check(db, device, "gone");
    // The partitions must exist before beats can go into them. One beat is 20 days old, past the
    // 10 days passed below. The check 'gone' is deleted after its beat is written, so that beat is
    // recent but belongs to no check.
    db.run_sql(Login::Owner,
               "select checks.ensure_day_partition(now() - interval '20 days'); "
               "select checks.ensure_day_partition(now()); "
               "insert into checks.heartbeats (check_id, at, status) values ('" +
                   kept.to_string() + "', now() - interval '20 days', 'up'), ('" +
                   gone.to_string() + "', now(), 'up'), ('" + kept.to_string() +
                   "', now(), 'up'); delete from checks.checks where name = 'gone'");
    inv::add_bucket(db, "minute", kept, "2000-01-01 00:00:00+00", 1, 0, 0);
    // Each total gets one row to lose and one to keep: minutes from the year 2000 and from an hour
    // ago, hours from 91 and 89 days ago. The hour row of 89 days stays although beats are kept
    // for only 10.
    db.run_sql(Login::Owner,
               "insert into checks.uptime_minute (check_id, bucket) values ('" + kept.to_string() +
                   "', now() - interval '1 hour'); insert into checks.uptime_hour (check_id, "
                   "bucket) values ('" +
                   kept.to_string() + "', now() - interval '91 days'), ('" + kept.to_string() +
                   "', now() - interval '89 days')");
    // The rows were placed with the database's now(), so the instant is taken from the same clock.
    const std::int64_t now =
        std::stoll(db.query_text(Login::Owner, "select floor(extract(epoch from now()))::bigint"));
    const pg::Timestamp instant{std::chrono::seconds(now)};
    events::process_log::Capture log("info");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto first = co_await drop_expired(*pool, instant, 10);
        EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().database.message);
        auto again = co_await drop_expired(*pool, instant, 10);
        EXPECT_TRUE(again.has_value()) << "a second run the same day changes nothing";
        // With an instant eight days ahead, the run fails with an error about the partition
        // window.
        auto refused = co_await drop_expired(*pool, instant + std::chrono::days(8), 10);
        PELKO_CO_ASSERT(!refused.has_value());
        EXPECT_NE(refused.error().database.message.find("is outside the partition window"),
                  std::string::npos);
        pool->close();
    });
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from checks.heartbeats"), "1")
        << "the 20-day-old partition and the deleted check's beat are gone";
    // The names end in YYYYMMDD, so comparing them as text compares the dates, and 1 + 7
    // partitions make 8.
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) from pg_tables where schemaname = 'checks' and "
                            "tablename like 'heartbeats_%' and tablename >= to_char(now(), "
                            "'\"heartbeats_\"YYYYMMDD')"),
              "8")
        << "today and seven days ahead";
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from checks.uptime_minute"), "1");
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from checks.uptime_hour"), "1");
    int dropped_lines = 0;
    for (const std::string& line : log.lines()) {
        // The comparison adds 0 or 1, so this counts the matching lines over all three runs.
        dropped_lines += line.find("old heartbeat partitions dropped") != std::string::npos;
    }
    EXPECT_EQ(dropped_lines, 1) << "only the run that dropped something says so";
}

}  // namespace
}  // namespace hub::fleet::checks
