// Retention: the cut-offs that follow from the spans, and the daily pass
// over the migrated schema as the serving login, with instants taken from
// the database's own clock so that they fall inside the partition window.

#include "fleet/metrics/retention.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fleet/metrics/store/writes.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::metrics::retention {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using agent_core::points::Sample;
using pelko::testing::Login;
using pelko::testing::run_async;
using namespace std::chrono;
using namespace std::chrono_literals;

// The date is read as UTC through sys_days, so no time zone enters. The parts are simply added up,
// so a part may exceed its usual range: 59min plus 59999ms gives 59 minutes and 59.999 seconds.
Instant utc(int y, unsigned m, unsigned d, hours h = 0h, minutes mi = 0min, milliseconds ms = 0ms) {
    return Instant{sys_days{year{y} / month{m} / day{d}} + h + mi + ms};
}

TEST(Retention, CutoffsFollowTheSpansFromThePresent) {
    const Retention r;
    EXPECT_EQ(r.samples, days{30});
    EXPECT_EQ(r.minute, days{7});
    EXPECT_EQ(r.hour, days{90});
    EXPECT_EQ(r.day, days{730});
    // The present is ten minutes past midnight so that the kinds of cut-off differ. Thirty days
    // back is 1 March 00:10, and samples keeps only the date because whole day partitions are
    // dropped, while the three aggregate cut-offs keep the 00:10.
    const Cutoffs c = cutoffs(r, utc(2025, 3, 31, 0h, 10min));
    EXPECT_EQ(c.samples, sys_days{year{2025} / 3 / 1});
    EXPECT_EQ(c.minute, utc(2025, 3, 24, 0h, 10min));
    EXPECT_EQ(c.hour, utc(2024, 12, 31, 0h, 10min));
    // 730 days are one day short of two calendar years here, as 29 February 2024 lies between,
    // hence 1 April and not 31 March.
    EXPECT_EQ(c.day, utc(2023, 4, 1, 0h, 10min));
    // A whole day back from just after midnight is the previous date.
    Retention one;
    one.samples = days{1};
    EXPECT_EQ(cutoffs(one, utc(2025, 3, 1, 0h, 0min, 1ms)).samples, sys_days{year{2025} / 2 / 28});
}

TEST(Retention, StartOfDayIsThatDaysMidnight) {
    EXPECT_EQ(start_of_day(utc(2025, 3, 31, 23h, 59min, 59999ms)), utc(2025, 3, 31));
    EXPECT_EQ(start_of_day(utc(2025, 3, 31)), utc(2025, 3, 31));
    // Before 1970 the count since the epoch is negative. Noon on 31 December 1969 is minus twelve
    // hours, which rounding towards zero would turn into 1 January 1970, so the day has to be
    // rounded down.
    EXPECT_EQ(start_of_day(utc(1969, 12, 31, 12h)), utc(1969, 12, 31));
}

// Rows are seeded and checked as the owner, while the pass itself runs through a pool opened with
// the runtime login's URL, so a right that login lacks makes the test fail.
class RetentionPass : public ::testing::Test {
  protected:
    void SetUp() override {
        device_ = inv::add_device(db(), inv::add_site(db(), "lab", "10.3.0.0/16"), "nas");
        // The clock is read as a whole number of microseconds, so stoll takes it exactly, with no
        // fraction or date format to parse.
        const auto micros =
            std::stoll(text("select (extract(epoch from now()) * 1000000)::bigint"));
        now_ = Instant{microseconds{micros}};
    }

    const pelko::testing::TestDatabase& db() const { return db_.database(); }
    std::string text(const std::string& sql) const { return db_.query_text(Login::Owner, sql); }

    // The sample partitions as "YYYYMMDD" days relative to today: -2, 0, 7.
    std::string partitions() const {
        // The name is cut from its ninth character, after the eight of "samples_", and the rest is
        // read as a date. Subtracting today's UTC date leaves a number of days: on 31 March,
        // samples_20250329 gives -2. Names sort in date order because the year comes first.
        return text(
            "select string_agg(((to_date(substr(c.relname, 9), 'YYYYMMDD') - (now() at time zone "
            "'UTC')::date))::text, ' ' order by c.relname) from pg_inherits i join pg_class c on "
            "c.oid = i.inhrelid where i.inhparent = 'metrics.samples'::regclass");
    }

    void ensure_days_ago(int days) {
        db_.run_sql(Login::Owner, "select metrics.ensure_day_partition(now() - interval '" +
                                      std::to_string(days) + " days')");
    }

    // Callers capture locals by reference and query the database right afterwards, so this relies
    // on run_async returning only once the coroutine has ended. The pool is closed after the body
    // has finished with it.
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            // A plain ASSERT macro returns with an ordinary return statement, which a coroutine
            // may not contain, hence the coroutine form.
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    void keep(Instant now, std::int32_t days) {
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            // The error is described only when there is one, since error() may not be called on a
            // result that holds a value.
            auto done = co_await keep_partitions(pool, now, days);
            EXPECT_TRUE(done.has_value()) << (done ? "" : describe(done.error()));
        });
    }

    test_support::MigratedDatabase db_;
    DeviceId device_;
    Instant now_{};
};

TEST_F(RetentionPass, KeepsTodayAndTheNextSevenDaysAndDropsWhatOneDayNoLongerKeeps) {
    ensure_days_ago(3);
    ensure_days_ago(2);
    ensure_days_ago(1);
    keep(now_, 1);
    // One day back from now falls on yesterday's date, and the cut-off day itself stays, so -3 and
    // -2 go. Today and the seven days after it were not seeded: the pass made them.
    EXPECT_EQ(partitions(), "-1 0 1 2 3 4 5 6 7");
}

TEST_F(RetentionPass, AHubClockAheadOfTheDatabaseIsNotTrusted) {
    ensure_days_ago(2);
    ensure_days_ago(1);
    db_.run_sql(Login::Owner, "select metrics.ensure_day_partition(now())");
    // From a hub a day and a half ahead, one day would reach today's date,
    // which the database refuses; the database's present keeps yesterday.
    Retention one;
    one.samples = days{1};
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // By the hub's instant the cut-off would be now plus 36 hours less 24, which is today's
        // date before noon UTC and tomorrow's after it. By the database's clock it is yesterday,
        // so only the partition two days back goes.
        auto dropped = co_await drop_expired_partitions(pool, one, now_ + 36h);
        PELKO_CO_ASSERT(dropped.has_value());
        EXPECT_EQ(dropped->size(), 1u);
    });
    EXPECT_EQ(partitions(), "-1 0");
}

TEST_F(RetentionPass, IdleSeriesGoWithTheirSamplesOnceTheirLastDayRowExpires) {
    ensure_days_ago(8);
    const std::string dev = inv::quoted(device_.to_string());
    // Each series: its newest day row so many days back, its one sample 8
    // days back.
    for (auto [label, age] : {std::pair{"old", 731}, std::pair{"kept", 729}}) {
        // The day bucket is cut to UTC midnight whatever the session's time zone. That makes the
        // 729-day row older by less than a day, so it still falls inside the 730 days, while the
        // 731-day row is outside them either way.
        const std::string series = text(
            "insert into metrics.series (id, device_id, kind, label, created_at) values "
            "(gen_random_uuid(), " +
            dev + ", 'disk_percent', '" + label + "', now()) returning id");
        db_.run_sql(Login::Owner,
                    "insert into metrics.day (series_id, bucket, avg, min, max, count) values ('" +
                        series + "', date_trunc('day', now() - interval '" + std::to_string(age) +
                        " days', 'UTC'), 1, 1, 1, 1); insert into metrics.samples values ('" +
                        series + "', now() - interval '8 days', 1)");
    }
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto dropped = co_await drop_expired_partitions(pool, Retention{}, now_);
        PELKO_CO_ASSERT(dropped.has_value());
        // Samples are kept for 30 days, so the partition 8 days back stays. The sample that
        // disappears below must therefore have been removed as a row, together with its series.
        EXPECT_TRUE(dropped->empty());
    });
    EXPECT_EQ(text("select string_agg(label, ' ') from metrics.series"), "kept");
    EXPECT_EQ(text("select count(*) from metrics.samples"), "1");
}

TEST_F(RetentionPass, AggregatesAreTrimmedAtTheirOwnCutoffs) {
    const std::string dev = inv::quoted(device_.to_string());
    const std::string series = text(
        "insert into metrics.series (id, device_id, kind, label, created_at) values "
        "(gen_random_uuid(), " +
        dev + ", 'cpu_percent', '', now()) returning id");
    struct Row {
        const char* table;
        const char* age;
        bool stays;
    };
    // Each pair straddles one cut-off: 7, 90 and 730 days. Ages grow while the test runs, so the
    // rows that stay have an hour or a day to spare.
    const std::vector<Row> rows{
        {"minute", "6 days 23 hours", true}, {"minute", "7 days 1 minute", false},
        {"hour", "89 days", true},           {"hour", "90 days 1 hour", false},
        {"day", "729 days", true},           {"day", "731 days", false},
    };
    // Each row's avg is its place in the table, to find it again.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        db_.run_sql(Login::Owner, std::string("insert into metrics.") + rows[i].table +
                                      " (series_id, bucket, avg, min, max, count) values ('" +
                                      series + "', now() - interval '" + rows[i].age + "', " +
                                      std::to_string(i) + ", 1, 1, 1)");
    }
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // The same call that drops partitions also trims the three aggregate tables. No sample is
        // stored here, so only the trimming is looked at.
        auto dropped = co_await drop_expired_partitions(pool, Retention{}, now_);
        PELKO_CO_ASSERT(dropped.has_value());
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(text(std::string("select count(*) from metrics.") + rows[i].table +
                       " where avg = " + std::to_string(i)),
                  rows[i].stays ? "1" : "0")
            << rows[i].table << " " << rows[i].age;
    }
}

TEST_F(RetentionPass, ADeletedDevicesSamplesStayUntilThePass) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Sample> one{*Sample::make(MetricKind::CpuPercent, "", 5)};
        auto done = co_await store::record::record(pool, device_, now_, one);
        PELKO_CO_ASSERT(done.has_value());
    });
    db_.run_sql(Login::Owner,
                "delete from devices.devices where id = " + inv::quoted(device_.to_string()));
    // Deleting the device takes its series along but not the sample, which is left pointing at a
    // series that no longer exists.
    EXPECT_EQ(text("select count(*) from metrics.samples"), "1");
    EXPECT_EQ(text("select count(*) from metrics.series"), "0");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto dropped = co_await drop_expired_partitions(pool, Retention{}, now_);
        PELKO_CO_ASSERT(dropped.has_value());
    });
    // The sample was taken at the present, far inside the 30 days, so it goes because its series
    // is gone and not because of its age.
    EXPECT_EQ(text("select count(*) from metrics.samples"), "0");
}

}  // namespace
}  // namespace hub::fleet::metrics::retention
