/*
 * Tests the retention job `keep` against a real migrated database. The fixture makes old day
 * partitions with one row each, sets the periods, runs the job at a chosen instant and then reads
 * the catalog and row counts to see what was dropped, kept or made ahead. Setup and checks go
 * through the owner login, while the job itself runs on a pool connected with the runtime URL.
 * Days are written relative to the database's UTC date, so the expected numbers do not depend on
 * when the tests run.
 */
#include "upkeep/keep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "fleet/events/process_log.hpp"
#include "pg/session.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::upkeep {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;
using Outcome = fleet::events::upkeep::Outcome;

constexpr std::chrono::seconds connect_limit{10};

// The UTC date of the database's clock, in SQL.
constexpr const char* today = "(now() at time zone 'UTC')::date";
// The audit log's first kept day, in SQL.
constexpr const char* audit_kept =
    "(((now() at time zone 'UTC')::date - interval '12 months')::date - 1)";

// GoogleTest builds a new fixture for each test, so periods, partitions and renamed tables of one
// test do not reach the next.
class RetentionJob : public ::testing::Test {
  protected:
    RetentionJob() {
        const auto site = inv::add_site(db(), "lab", "10.1.0.0/16");
        check_ = inv::add_check(db(), inv::add_device(db(), site, "nas"), "ping");
        // The instant is read from the database in whole microseconds, so the job's clock and the
        // SQL expressions agree on the day. Tests of a wrong hub clock add days to this value.
        now_ = clock::Instant(std::chrono::microseconds(std::stoll(
            db().query_text(Login::Owner, "select (extract(epoch from now()) * 1e6)::bigint"))));
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // Day partitions of `parent` from day `from` to day `to` (SQL date
    // expressions), made by the owner, each holding one row at its noon.
    void make_days(std::string_view parent, std::string_view from, std::string_view to) {
        // The statement refers to `d`, the loop variable of the block below, and so works only
        // inside it.
        std::string row;
        if (parent == "checks.heartbeats") {
            row = "insert into checks.heartbeats (check_id, at, status) values ('" +
                  check_.to_string() + "', d + interval '12 hours', 'up')";
        } else if (parent == "notifications.deliveries") {
            row =
                "insert into notifications.deliveries (id, channel_name, kind, at, ok) values "
                "(gen_random_uuid(), 'Ops', 'test', d + interval '12 hours', true)";
        } else if (parent == "events.event_log") {
            row =
                "insert into events.event_log (id, at, severity, source, message) values "
                "(gen_random_uuid(), d + interval '12 hours', 'info', 'hub', 'old')";
        } else {
            // Any parent not named above falls through to the audit log's columns, so a new table
            // needs a branch of its own.
            row =
                "insert into events.audit_log (id, at, operator_id, operator_name, action, "
                "target_type, target_id, client_addr, change) values (gen_random_uuid(), d + "
                "interval '12 hours', gen_random_uuid(), 'alice', 'update', 'setting', 'x', "
                "'127.0.0.1', '{}')";
        }
        // Splits "events.event_log" into the schema and the table, as the partition's name is
        // quoted in two parts.
        const auto dot = parent.find('.');
        // Both end days are included, so "- 80" to "- 1" makes 80 partitions. Each runs from
        // midnight to midnight UTC and is named like event_log_20260203; `oldest` relies on those
        // last eight digits. A partition that is already there is kept, and still gets its row.
        db().run_sql(Login::Owner, fmt::format(R"sql(
do $$
declare d timestamptz;
begin
    for d in select pg_catalog.generate_series(({1})::timestamp at time zone 'UTC',
                                                ({2})::timestamp at time zone 'UTC',
                                                interval '1 day') loop
        execute pg_catalog.format(
            'create table if not exists %I.%I partition of {0} for values from (%L) to (%L)',
            '{3}', '{4}_' || pg_catalog.to_char(d at time zone 'UTC', 'YYYYMMDD'), d,
            d + interval '1 day');
        {5};
    end loop;
end
$$)sql",
                                               parent, from, to, parent.substr(0, dot),
                                               parent.substr(dot + 1), row));
    }

    // The oldest partition's day minus `base` (a SQL date), in days.
    std::string oldest(std::string_view parent, std::string_view base) const {
        // The day is read from the partition's name and not from its bounds. Subtracting two dates
        // gives a whole number, so a partition from the day before yesterday reads "-2" against
        // `today`.
        return db().query_text(
            Login::Owner,
            fmt::format("select min(to_date(right(c.relname, 8), 'YYYYMMDD')) - {1} from "
                        "pg_inherits i join pg_class c on c.oid = i.inhrelid where i.inhparent "
                        "= '{0}'::regclass",
                        parent, base));
    }
    // Counts the partitions that hang on the parent, with or without rows, including those made
    // ahead.
    std::string partitions(std::string_view parent) const {
        return db().query_text(Login::Owner,
                               fmt::format("select count(*) from pg_inherits where inhparent = "
                                           "'{}'::regclass",
                                           parent));
    }
    std::string rows(std::string_view parent) const {
        return db().query_text(Login::Owner, fmt::format("select count(*) from {}", parent));
    }

    void set_period(std::string_view subject, int days) {
        db().run_sql(Login::Owner, fmt::format("update retention.periods set days = {} where "
                                               "subject = '{}'",
                                               days, subject));
    }

    // One run of the job at `at` as the serving login.
    Outcome run(clock::Instant at) {
        // The result is taken out through the captured reference, which is sound because
        // `run_async` finishes the coroutine before `run` returns.
        Outcome outcome;
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            outcome = co_await keep(*pool, at);
            pool->close();
        });
        return outcome;
    }

    // Declared before the other members and so ready when the constructor's body queries it.
    test_support::MigratedDatabase migrated_;
    ids::CheckId check_;
    clock::Instant now_;
};

TEST_F(RetentionJob, DropsWholeDaysBeforeEachFirstKeptDayAndKeepsTheRest) {
    set_period("heartbeats", 1);
    set_period("events", 30);
    // A hub that kept everything so far: far more old days than one batch.
    make_days("checks.heartbeats", fmt::format("{} - 80", today), fmt::format("{} - 1", today));
    // With a period of 30 days the first kept day is 31 days back, so of the days 100 to 30 back
    // only the last two stay.
    make_days("events.event_log", fmt::format("{} - 100", today), fmt::format("{} - 30", today));
    // Forty days before the first kept day and two from it on, so exactly two rows must be left.
    make_days("events.audit_log", fmt::format("{} - 40", audit_kept),
              fmt::format("{} + 1", audit_kept));
    // Set up before the run so that it catches the lines the job writes.
    fleet::events::process_log::Capture log("info");

    const Outcome outcome = run(now_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    // Heartbeats 1 day: the day before yesterday is the first kept day.
    EXPECT_EQ(oldest("checks.heartbeats", today), "-2");
    EXPECT_EQ(rows("checks.heartbeats"), "2") << "the kept days keep their rows";
    EXPECT_EQ(oldest("events.event_log", today), "-31");
    EXPECT_EQ(rows("events.event_log"), "2");
    EXPECT_EQ(oldest("events.audit_log", audit_kept), "0");
    EXPECT_EQ(rows("events.audit_log"), "2");
    EXPECT_EQ(db().query_text(Login::Owner,
                              fmt::format("select count(*) from pg_tables where schemaname = "
                                          "'checks' and tablename = 'heartbeats_' || "
                                          "to_char({} + 7, 'YYYYMMDD')",
                                          today)),
              "1")
        << "the week ahead is made";
    // The days 80 to 3 back are dropped, which makes 78. They must be reported in one line with
    // the whole total, not one line for each batch.
    int dropped_lines = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("old heartbeat partitions dropped") != std::string::npos) {
            ++dropped_lines;
            EXPECT_NE(line.find("\"count\":78"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(dropped_lines, 1);

    const std::string before = partitions("checks.heartbeats") + partitions("events.event_log") +
                               partitions("events.audit_log");
    // Nothing is left to drop or to make at the same instant, so the partition counts must not
    // move.
    EXPECT_TRUE(run(now_).has_value()) << "a second run the same day";
    EXPECT_EQ(partitions("checks.heartbeats") + partitions("events.event_log") +
                  partitions("events.audit_log"),
              before);
}

TEST_F(RetentionJob, KeepsTheNotificationOutboxAndDeliveryLog) {
    // Here the first kept day is exactly 7 days back, without the extra day the heartbeats get: of
    // the days 20 to 1 back, seven stay.
    set_period("deliveries", 7);
    make_days("notifications.deliveries", fmt::format("{} - 20", today),
              fmt::format("{} - 1", today));
    const std::string channel = "0190a2b4-0000-7000-8000-000000000001";
    db().run_sql(Login::Owner, "insert into notifications.channels (id, name, kind) values ('" +
                                   channel + "', 'Ops', 'webhook')");
    // Sent eight days ago, given up six days ago, and still waiting.
    const struct {
        const char* id;
        const char* finished;
    } rows_made[] = {
        {"0190a2b4-0000-7000-8000-0000000000a1", "sent_at = now() - interval '8 days'"},
        {"0190a2b4-0000-7000-8000-0000000000a2", "given_up_at = now() - interval '6 days'"},
        {"0190a2b4-0000-7000-8000-0000000000a3", "attempts = 1"},
    };
    // Each row is inserted plain and then updated into its state. The doubled braces are how fmt
    // writes a literal {} for the payload.
    for (const auto& r : rows_made) {
        db().run_sql(Login::Owner,
                     fmt::format("insert into notifications.outbox (id, channel_id, kind, payload) "
                                 "values ('{0}', '{1}', 'test', '{{}}'); update "
                                 "notifications.outbox set {2} where id = '{0}'",
                                 r.id, channel, r.finished));
    }

    const Outcome outcome = run(now_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(oldest("notifications.deliveries", today), "-7");
    EXPECT_EQ(rows("notifications.deliveries"), "7");
    EXPECT_EQ(db().query_text(Login::Owner,
                              fmt::format("select count(*) from pg_tables where schemaname = "
                                          "'notifications' and tablename = 'deliveries_' || "
                                          "to_char({} + 7, 'YYYYMMDD')",
                                          today)),
              "1")
        << "the week ahead is made";
    // Only the entry sent eight days ago is past the 7-day period. The one given up six days ago
    // is still within it, and the waiting one has not finished, so age does not count against it.
    EXPECT_EQ(db().query_text(Login::Owner,
                              "select string_agg(right(id::text, 2), ',' order by "
                              "id) from notifications.outbox"),
              "a2,a3");
}

// With the hub two days ahead, a 1-day period would put the first kept heartbeat day at today and
// drop all three days made here. For the events it would fall 29 days back and drop all three of
// theirs. The test expects an error and every old partition still in place.
TEST_F(RetentionJob, AHubClockAheadOfTheDatabaseDropsNothingEarly) {
    set_period("heartbeats", 1);
    set_period("events", 30);
    make_days("checks.heartbeats", fmt::format("{} - 3", today), fmt::format("{} - 1", today));
    make_days("events.event_log", fmt::format("{} - 32", today), fmt::format("{} - 30", today));

    const Outcome outcome = run(now_ + std::chrono::days(2));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "database");
    EXPECT_EQ(oldest("checks.heartbeats", today), "-3");
    EXPECT_EQ(oldest("events.event_log", today), "-32");
    EXPECT_EQ(rows("events.event_log"), "3");
    // The week ahead is counted from the hub's shifted clock, hence 2 + 7 = 9 days.
    EXPECT_EQ(db().query_text(Login::Owner,
                              fmt::format("select count(*) from pg_tables where schemaname = "
                                          "'events' and tablename = 'event_log_' || "
                                          "to_char({} + 9, 'YYYYMMDD')",
                                          today)),
              "1")
        << "the event logs' step ran after the heartbeats' step failed";
}

// Both cases hold the same lock on the event log; only the job's clock differs. In the second, the
// heartbeats' step fails before the event logs' step, and its word must not be replaced by the
// later one.
TEST_F(RetentionJob, AnEventLogLockedPastTheLimitFailsItsStepAndTheFirstFailedStepWins) {
    struct Case {
        const char* what;
        std::chrono::days ahead;
        std::string_view fault;
    } cases[] = {
        {"the event logs' step alone fails", std::chrono::days(0), "lock_timeout"},
        {"the heartbeats' step fails first", std::chrono::days(2), "database"},
    };
    for (const Case& c : cases) {
        Outcome outcome;
        run_async(
            [&](asio::any_io_executor ex) -> asio::awaitable<void> {
                auto holder = co_await pg::connect(ex, db().owner_url(), connect_limit);
                PELKO_CO_ASSERT(holder.has_value());
                // A table lock lasts until its transaction ends, so this one has to stay open
                // while the job runs. Access share mode conflicts only with access exclusive, so
                // ordinary reads and inserts go on and just statements that need the table to
                // themselves wait.
                auto tx = co_await pg::begin(*holder);
                PELKO_CO_ASSERT(tx.has_value());
                auto locked =
                    co_await tx->execute("lock table events.event_log in access share mode");
                PELKO_CO_ASSERT(locked.has_value());
                auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
                PELKO_CO_ASSERT(pool.has_value());
                const clock::Instant at = now_ + c.ahead;
                outcome = co_await keep(*pool, at);
                pool->close();
                (void)co_await tx->rollback();
            },
            std::chrono::seconds(30));
        ASSERT_FALSE(outcome.has_value()) << c.what;
        EXPECT_EQ(outcome.error(), c.fault) << c.what;
    }
}

TEST_F(RetentionJob, TheMetricsStepKeepsTheOperatorsPeriodAndReportsItsOwnFault) {
    set_period("metrics", 1);
    // Makes old sample partitions through the database's own function, since `make_days` has no
    // row for this table.
    for (int ago : {3, 2, 1}) {
        db().run_sql(
            Login::Owner,
            fmt::format("select metrics.ensure_day_partition(now() - interval '{} days')", ago));
    }
    // The sample partitions as days relative to today, oldest first.
    const auto samples = [&] {
        // The partitions share a name up to the date, so ordering by name is ordering by day.
        return db().query_text(
            Login::Owner,
            fmt::format("select string_agg((to_date(right(c.relname, 8), 'YYYYMMDD') - {})::text, "
                        "' ' order by c.relname) from pg_inherits i join pg_class c on c.oid = "
                        "i.inhrelid where i.inhparent = 'metrics.samples'::regclass",
                        today));
    };

    const Outcome kept = run(now_);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // A 1-day period keeps one past day here, where the heartbeats keep two; the partitions 3 and
    // 2 days back are gone.
    EXPECT_EQ(samples(), "-1 0 1 2 3 4 5 6 7")
        << "one day of samples keeps yesterday, and the week ahead is made";

    // A metrics step that cannot trim its aggregates fails alone: the
    // steps before it succeed, and its word is the job's.
    set_period("metrics", 30);
    // Renaming hides the table from the metrics step only for this one run. The name is put back
    // before the assertions, as a failed ASSERT would leave the test early.
    db().run_sql(Login::Owner, "alter table metrics.minute rename to minute_away");
    const Outcome failed = run(now_);
    db().run_sql(Login::Owner, "alter table metrics.minute_away rename to minute");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "database");
}

TEST_F(RetentionJob, UnreadablePeriodsChangeNothing) {
    // The check constraint has to go first, because it would refuse the value 29 that the job is
    // meant to find unreadable.
    db().run_sql(Login::Owner,
                 "alter table retention.periods drop constraint periods_days_check; "
                 "update retention.periods set days = 29 where subject = 'events'");
    // One old heartbeat day gives the job something it could drop. The bad period belongs to the
    // events, yet the heartbeats must stay untouched too.
    make_days("checks.heartbeats", fmt::format("{} - 30", today), fmt::format("{} - 30", today));
    const std::string before =
        partitions("checks.heartbeats") + "/" + partitions("events.event_log");

    const Outcome outcome = run(now_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "unreadable");
    // Equal counts for both tables show that the job stopped before dropping old days or making
    // new ones.
    EXPECT_EQ(partitions("checks.heartbeats") + "/" + partitions("events.event_log"), before);
}

}  // namespace
}  // namespace hub::upkeep
