// The daily retention job on a hub that kept a year: 500 checks beating
// every 600 s into 365 heartbeat day partitions up to today (26.3 M rows)
// and a year of event-log and audit-log days, copied three times from one
// template database. On the first copy the job's steps run in the job's
// order (heartbeats kept 30 days); on the second the owner drops the same
// partitions with bare DROP TABLE in one transaction; on the third a bare
// DELETE ... WHERE at < K removes the same rows. A beat writer runs beside
// each and reports its longest wait. On the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/retention/bench_retention [checks]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/store/retention.hpp"
#include "fleet/events/retention.hpp"
#include "fleet/retention/retention.hpp"
#include "pg/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/migrated_database.hpp"
#include "testing/database.hpp"

namespace {

namespace asio = boost::asio;
using pelko::testing::Login;
using Wall = std::chrono::steady_clock;

// Counts today: the series in fill start at today minus kDays - 1, so 365 gives the partitions
// from today minus 364 days through today.
constexpr int kDays = 365;
// Goes into retention.periods for the job to read. heartbeats_kept below holds the same period by
// hand as 31 (these 30 days and one more), so the two have to change together.
constexpr int kHeartbeatDays = 30;
// Becomes a spacing by whole-number division: 86400 / 200 = 432 seconds between log entries.
constexpr int kEventsPerDay = 200;
constexpr std::chrono::seconds kConnectLimit{30};
// A pause after each insert has returned, so the real rate is somewhat below 200 beats a second.
constexpr std::chrono::milliseconds kBeatEvery{5};

double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The template: checks, a year of day partitions of the three tables, the
// beats and the log entries.
void fill(const hub::test_support::MigratedDatabase& db, int checks) {
    const auto started = Wall::now();
    // Ten devices each get checks / 10 checks: 500 gives 50 on each, 505 also gives 500 in all,
    // and anything below 20 gives one per device, ten in all.
    db.run_sql(
        Login::Owner,
        fmt::format(
            "insert into devices.sites (id, name, subnet) values "
            "('00000000-0000-7000-8000-000000000001', 'lab', '10.1.0.0/16'); "
            "insert into devices.devices (id, site_id, name, host, kind, os, created_at, "
            "updated_at) select gen_random_uuid(), '00000000-0000-7000-8000-000000000001', 'd' || "
            "n, 'h' || n, 'server', 'linux', now(), now() from generate_series(1, 10) n; "
            "insert into checks.checks (id, device_id, type, name, config, interval_seconds, "
            "status) select gen_random_uuid(), d.id, 'tcp', 'c' || n, '{{\"port\": 22, "
            "\"timeoutMs\": 1000}}', 600, 'up' from devices.devices d cross join "
            "generate_series(1, {}) n",
            std::max(1, checks / 10)));
    // Days are cut at UTC midnight whatever the session's time zone. The YYYYMMDD ending of the
    // partition's name matters later: the bare DROP finds expired partitions by reading the date
    // back from it.
    db.run_sql(Login::Owner, fmt::format(R"sql(
do $$
declare d timestamptz;
begin
    for d in select pg_catalog.generate_series(
                 ((now() at time zone 'UTC')::date - {0})::timestamp at time zone 'UTC',
                 ((now() at time zone 'UTC')::date)::timestamp at time zone 'UTC',
                 interval '1 day') loop
        execute pg_catalog.format(
            'create table checks.%I partition of checks.heartbeats for values from (%L) to (%L)',
            'heartbeats_' || pg_catalog.to_char(d at time zone 'UTC', 'YYYYMMDD'), d,
            d + interval '1 day');
        perform events.ensure_day_partition('event_log', d);
        perform events.ensure_day_partition('audit_log', d);
    end loop;
end
$$)sql",
                                         kDays - 1));
    // One beat every 600 s is 144 a day per check, so 500 checks over 365 days make about 26.3
    // million rows. Ending a minute before now keeps the filled beats earlier than those the beat
    // writer adds. The commit need not wait for the disk, as the template can simply be made
    // again.
    db.run_sql(Login::Owner,
               fmt::format("set synchronous_commit = off; insert into checks.heartbeats (check_id, "
                           "at, status, response_time_ms) select c.id, t, 'up', 3 from "
                           "checks.checks c cross join generate_series(((now() at time zone "
                           "'UTC')::date - {})::timestamp at time zone 'UTC', now() - interval "
                           "'1 minute', interval '600 seconds') t",
                           kDays - 1));
    // Both logs get an entry at the same instants. The analyze statements come last so that the
    // planner's statistics describe the full tables; they are stored in the database, and each
    // copy starts with them.
    db.run_sql(Login::Owner,
               fmt::format("insert into events.event_log (id, at, severity, source, message) "
                           "select gen_random_uuid(), t, 'info', 'hub', 'something happened' "
                           "from generate_series(((now() at time zone 'UTC')::date - {0})::"
                           "timestamp at time zone 'UTC', now() - interval '1 minute', interval "
                           "'{1} seconds') t; "
                           "insert into events.audit_log (id, at, operator_id, operator_name, "
                           "action, target_type, target_id, client_addr, change) select "
                           "gen_random_uuid(), t, gen_random_uuid(), 'alice', 'update', 'setting', "
                           "'x', '127.0.0.1', '{{}}' from generate_series(((now() at time zone "
                           "'UTC')::date - {0})::timestamp at time zone 'UTC', now() - interval "
                           "'1 minute', interval '{1} seconds') t; analyze checks.heartbeats; "
                           "analyze events.event_log; analyze events.audit_log",
                           kDays - 1, 86400 / kEventsPerDay));
    fmt::print("template: {} beats in {} partitions, made in {:.1f} s\n",
               db.query_text(Login::Owner, "select count(*) from checks.heartbeats"),
               db.query_text(Login::Owner,
                             "select count(*) from pg_inherits where inhparent = "
                             "'checks.heartbeats'::regclass"),
               seconds(Wall::now() - started));
}

// The first kept days of the three tables, in SQL, as the job counts them.
constexpr const char* heartbeats_kept = "((now() at time zone 'UTC')::date - 31)";
// The events period is not set by this program, so 91 has to agree with the period the migrated
// database holds. If the job kept more days, old rows would remain; if fewer, kept rows would go;
// either way its run reports NO.
constexpr const char* events_kept = "((now() at time zone 'UTC')::date - 91)";
// Twelve calendar months and a day lie 366 or 367 days back, while the oldest filled day is 364
// days back, so no filled audit row is old enough to go. The removed rows are heartbeats (333 days
// of 72,000 with 500 checks) and events (273 days of 200), 24,030,600 in all when sessions run in
// UTC.
constexpr const char* audit_kept =
    "(((now() at time zone 'UTC')::date - interval '12 months')::date - 1)";

// Both members are pasted into statements as SQL text: the name with its schema, and the cutoff as
// an expression the server works out, not as a quoted value.
struct Table {
    const char* name;
    const char* kept;
};
// The counts and the DROP listing walk this array, but the DELETE statement spells out its three
// tables, so a table added here must be added there too.
constexpr Table tables[] = {{"checks.heartbeats", heartbeats_kept},
                            {"events.event_log", events_kept},
                            {"events.audit_log", audit_kept}};

// A database copied from the template, dropped when this goes.
class Copy {
  public:
    // PostgreSQL refuses to copy a template that has other sessions connected, so nothing may hold
    // a connection to the source database when this runs.
    Copy(const hub::test_support::MigratedDatabase& from, std::string name)
        : from_(from.name()),
          name_(std::move(name)),
          runtime_(from.runtime_url()),
          owner_(from.owner_url()) {
        const auto started = Wall::now();
        pelko::testing::run_cluster_sql(
            Login::Superuser,
            fmt::format("create database {} template {} owner pelko_owner", name_, from_));
        replace(runtime_);
        replace(owner_);
        // The copy's pages are written out before anything is measured on it.
        pelko::testing::run_cluster_sql(Login::Superuser, "checkpoint");
        fmt::print("\n{}: copied in {:.1f} s\n", name_, seconds(Wall::now() - started));
    }
    ~Copy() {
        // Force ends sessions still open on the copy, which would otherwise make the drop fail.
        pelko::testing::run_cluster_sql(Login::Superuser,
                                        fmt::format("drop database {} with (force)", name_));
    }
    const std::string& runtime_url() const { return runtime_; }
    const std::string& owner_url() const { return owner_; }

  private:
    void replace(std::string& url) const {
        // The last match is taken because the database name stands near the end of a URL, and a
        // user or host before it could contain the same text. The name has to be present: with no
        // match, string::replace throws.
        const auto at = url.rfind(from_);
        url.replace(at, from_.size(), name_);
    }
    std::string from_;
    std::string name_;
    std::string runtime_;
    std::string owner_;
};

// Each figure is a sum over the three tables.
struct Counts {
    std::int64_t before = 0;  // rows before the first kept days
    std::int64_t kept = 0;    // rows from them on, written before the run
};

asio::awaitable<std::int64_t> count(pg::Pool pool, std::string sql) {
    auto n = co_await pool.query_value<std::int64_t>(sql);
    // A failed query gives -1, which no real count can be.
    co_return n.value_or(-1);
}

asio::awaitable<Counts> counts(pg::Pool pool, std::string written_before) {
    Counts c;
    for (const Table& t : tables) {
        const std::string older =
            fmt::format("select count(*) from {} where at < {}", t.name, t.kept);
        c.before += co_await count(pool, older);
        // The upper bound leaves out beats inserted during the run, so the count before and the
        // count after can be compared for equality. It relies on the writer's clock not running
        // behind the server's.
        const std::string kept = fmt::format("select count(*) from {} where at >= {} and at < '{}'",
                                             t.name, t.kept, written_before);
        c.kept += co_await count(pool, kept);
    }
    co_return c;
}

// Writes beats into today's partition until told to stop; the longest
// insert.
struct Writer {
    // Set by the measuring coroutine and read by the writer's, which may be on different threads
    // of the two-worker runtime. The other two fields are plain because measure reads them only
    // after joining the writer.
    std::atomic<bool> stop{false};
    Wall::duration longest{};
    std::int64_t beats = 0;
};

// The writer is held by reference and has to outlive this coroutine; measure joins it before its
// Writer goes out of scope.
asio::awaitable<void> write_beats(pg::Pool pool, std::string check, Writer& w) {
    auto at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    while (!w.stop.load()) {
        // Steps a microsecond per beat instead of reading the clock again, so each beat has its
        // own timestamp: after 10,000 beats it is only 10 ms past the start.
        at += std::chrono::microseconds(1);
        const auto started = Wall::now();
        auto done = co_await pool.execute(
            "insert into checks.heartbeats (check_id, at, status) values ($1::uuid, $2, 'up')",
            check, at);
        // Recorded before the error check, so the wait of an insert that fails counts too.
        w.longest = std::max(w.longest, Wall::now() - started);
        if (!done) {
            fmt::print(stderr, "beat writer: {}\n", pg::describe(done.error()));
            co_return;
        }
        ++w.beats;
        co_await runtime::sleep_for(kBeatEvery);
    }
}

// The defaults are what a run that could not connect reports: no rows, no time, and not unchanged.
struct Outcome {
    double took = 0;
    std::int64_t dropped = 0;
    double longest_wait = 0;
    bool kept_unchanged = false;
};

// Runs `work` on a copy beside the beat writer.
Outcome measure(runtime::Runtime& rt, const Copy& copy,
                std::function<asio::awaitable<bool>(asio::any_io_executor)> work) {
    Outcome out;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await pg::Pool::connect(ex, copy.runtime_url());
        if (!pool) {
            fmt::print(stderr, "no pool: {}\n", pg::describe(pool.error()));
            co_return;
        }
        auto check = co_await pool->query_value<std::string>(
            "select id::text from checks.checks order by id limit 1");
        // Taken before the writer starts, to separate filled rows from its beats. The fallback is
        // PostgreSQL's own word for the current time, which keeps the counting SQL valid.
        auto read_start = co_await pool->query_value<std::string>("select now()::text");
        const std::string start = read_start.value_or("now");
        const Counts before = co_await counts(*pool, start);
        Writer writer;
        const std::string check_id = check.value_or("");
        auto writing = runtime::spawn(ex, write_beats(*pool, check_id, writer));
        // Lets beats flow before the work begins; the equal pause after it lets an insert held up
        // by the work finish and be counted in the longest wait.
        co_await runtime::sleep_for(std::chrono::milliseconds(200));
        const auto started = Wall::now();
        // A lambda coroutine reaches its captures through the lambda object, so that object must
        // live until the await ends; here the work parameter keeps it.
        auto running = work(ex);
        const bool ok = co_await std::move(running);
        // Includes what the work does to get ready, such as connecting and, for the bare DROP,
        // listing the partitions.
        out.took = seconds(Wall::now() - started);
        co_await runtime::sleep_for(std::chrono::milliseconds(200));
        writer.stop = true;
        co_await writing.join();
        const Counts after = co_await counts(*pool, start);
        out.dropped = before.before - after.before;
        // Passes only if the work reported success, no older row is left and the kept rows number
        // the same as before.
        out.kept_unchanged = ok && after.kept == before.kept && after.before == 0;
        out.longest_wait = seconds(writer.longest);
        fmt::print("  {} beats written beside it, longest wait {:.3f} s; rows kept unchanged: {}\n",
                   writer.beats, out.longest_wait, out.kept_unchanged ? "yes" : "NO");
        pool->close();
    }());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    const int checks = argc > 1 ? std::atoi(argv[1]) : 500;
    hub::test_support::MigratedDatabase db;
    // Done before any copy is made, so each copy carries the period.
    db.run_sql(Login::Owner, fmt::format("update retention.periods set days = {} where subject = "
                                         "'heartbeats'",
                                         kHeartbeatDays));
    fill(db, checks);
    runtime::Runtime rt({.workers = 2});
    // Order matters: the ratios at the end take the job as 0, DROP as 1 and DELETE as 2.
    std::vector<std::pair<std::string, Outcome>> results;

    {
        Copy copy(db, db.name() + "_job");
        Outcome o = measure(rt, copy, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
            auto pool = co_await pg::Pool::connect(ex, copy.runtime_url());
            if (!pool) {
                co_return false;
            }
            // One instant serves both steps, so a midnight passing between them cannot give them
            // different cutoffs.
            const auto now = std::chrono::system_clock::now();
            const pg::Timestamp at = std::chrono::floor<std::chrono::microseconds>(now);
            // The job's steps in its order, each timed.
            auto t = Wall::now();
            auto periods = co_await hub::fleet::retention::periods(*pool);
            const double read = seconds(Wall::now() - t);
            if (!periods) {
                co_return false;
            }
            using hub::fleet::retention::Subject;
            t = Wall::now();
            auto beats = co_await hub::fleet::checks::drop_expired(
                *pool, at, periods->days(Subject::Heartbeats));
            const double heartbeats = seconds(Wall::now() - t);
            t = Wall::now();
            auto logs = co_await hub::fleet::events::keep_partitions(
                *pool, now, periods->days(Subject::Events));
            const double events = seconds(Wall::now() - t);
            fmt::print("  steps: periods {:.3f} s, heartbeats {:.3f} s, event logs {:.3f} s{}{}\n",
                       read, heartbeats, events, beats ? "" : " (heartbeats FAILED)",
                       logs ? "" : " (event logs FAILED)");
            pool->close();
            co_return beats.has_value() && logs.has_value();
        });
        results.emplace_back("retention job", o);
    }
    // Builds a query whose result is itself SQL, the drop statements joined by semicolons, or an
    // empty string if no partition is old enough. The case tests the name before to_date reads it:
    // heartbeats_20250101 gives 1 January 2025, and a name without the eight digits gives null and
    // is left out.
    const auto before_days = [](std::string_view table, const char* kept) {
        return fmt::format(
            "select coalesce(string_agg('drop table ' || n.nspname || '.' || c.relname, '; '), '') "
            "from "
            "pg_inherits i join pg_class c on c.oid = i.inhrelid join pg_namespace n on n.oid = "
            "c.relnamespace where i.inhparent = '{}'::regclass and case when c.relname ~ "
            "'_[0-9]{{8}}$' then to_date(right(c.relname, 8), 'YYYYMMDD') < {} end",
            table, kept);
    };
    for (const bool drop : {true, false}) {
        Copy copy(db, db.name() + (drop ? "_drop" : "_delete"));
        Outcome o = measure(rt, copy, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
            // Dropping a table takes its owner, so both bare ways log in as the owner, while the
            // job runs with the runtime login.
            auto owner = co_await pg::connect(ex, copy.owner_url(), kConnectLimit);
            if (!owner) {
                co_return false;
            }
            std::string sql;
            if (drop) {
                for (const Table& t : tables) {
                    const std::string listing = before_days(t.name, t.kept);
                    auto drops = co_await owner->query_value<std::string>(listing);
                    if (!drops) {
                        fmt::print(stderr, "{}\n", pg::describe(drops.error()));
                        co_return false;
                    }
                    sql += *drops + "; ";
                }
                // In one transaction the locks of each DROP, including that on the parent table,
                // last until the commit, so a beat may have to wait for all the drops together.
                sql = "begin; " + sql + "commit";
            } else {
                // Only marks rows as deleted; the time holds no vacuum to reclaim their space.
                sql = fmt::format(
                    "delete from checks.heartbeats where at < {}; delete from "
                    "events.event_log where at < {}; delete from events.audit_log "
                    "where at < {}",
                    heartbeats_kept, events_kept, audit_kept);
            }
            auto done = co_await owner->simple(sql);
            if (!done) {
                fmt::print(stderr, "{}\n", pg::describe(done.error()));
            }
            co_return done.has_value();
        });
        results.emplace_back(drop ? "bare DROP TABLE" : "bare DELETE", o);
    }

    fmt::print("\n{:<18} {:>12} {:>10} {:>16} {:>14}\n", "", "rows dropped", "seconds",
               "rows per second", "longest wait");
    for (const auto& [name, o] : results) {
        fmt::print("{:<18} {:>12} {:>10.3f} {:>16.0f} {:>12.3f} s\n", name, o.dropped, o.took,
                   o.took > 0 ? static_cast<double>(o.dropped) / o.took : 0.0, o.longest_wait);
    }
    // A run that took no time, as when it could not connect, rates 0 instead of dividing by zero.
    const auto rate = [&](std::size_t i) {
        return results[i].second.took > 0
                   ? static_cast<double>(results[i].second.dropped) / results[i].second.took
                   : 0.0;
    };
    // When the ways remove the same rows, a ratio is the inverse of their times: a job of 1.25 s
    // against a DROP of 1 s gives 0.80.
    fmt::print(
        "\njob / DROP   {:.2f} (goal at least 0.8)\njob / DELETE {:.2f} (goal at least 10)\n",
        rate(0) / rate(1), rate(0) / rate(2));
    fmt::print("job's beat writer waited at most {:.3f} s (goal under 1 s)\n",
               results[0].second.longest_wait);
    return 0;
}
