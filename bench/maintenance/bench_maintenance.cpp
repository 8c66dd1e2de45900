// The coverage read every check attempt makes (`active_targets`: all windows
// with their targets, each evaluated at one instant) through the hub's store,
// beside the same statement over bare libpq (rows read, nothing converted),
// on the cluster that scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/maintenance/bench_maintenance [seconds]

#include <fmt/format.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleet/maintenance/active.hpp"
#include "fleet/maintenance/store.hpp"
#include "support/migrated_database.hpp"

namespace {

namespace asio = boost::asio;
namespace maintenance = hub::fleet::maintenance;
using Clock = std::chrono::steady_clock;
using pelko::testing::Login;

// Divides evenly by the five kinds and the 20 zones, giving 40 windows a kind and 10 a zone. As 20
// is a multiple of 5, a zone's number also fixes its kind: zone 0 holds only manual windows.
// Another count would make the groups uneven.
constexpr int kWindows = 200;
// With `j % 3` choosing the type, 50 targets are 17 devices, 17 checks and 16 tags. Device and
// check ids are fresh UUIDs, but tag names repeat in every window, from tag-2 to tag-47.
constexpr int kTargets = 50;

// The hub's own read, word for word.
constexpr const char* kAll =
    "SELECT w.id, w.name, w.timezone, w.rule, w.active_manual, w.created_at, w.updated_at, "
    "ARRAY(SELECT t.target_type FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS target_types, "
    "ARRAY(SELECT t.target FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS targets "
    "FROM maintenance.windows w ORDER BY w.name COLLATE \"C\"";

// 200 windows, 40 of each kind, spread over 20 zones, each with 50 targets:
// device ids, check ids and tags in turn.
void seed(const hub::test_support::MigratedDatabase& db) {
    // The text is a format string, so JSON braces are doubled and `{0}` and `{1}` take the two
    // counts. Manual windows are active where i is even, which is 20 of the 40. Single windows are
    // set relative to `now()`, so window 11 (`11 % 3` is 2) ends two hours after seeding whatever
    // the day. The closing `analyze` gives the planner statistics for the new rows before anything
    // is timed.
    db.run_sql(Login::Owner, fmt::format(R"(
with zones(n, zone) as (
    select row_number() over () - 1, z from unnest(array[
        'UTC', 'Europe/Berlin', 'Europe/London', 'America/New_York', 'America/Los_Angeles',
        'Asia/Tokyo', 'Asia/Kolkata', 'Australia/Sydney', 'Pacific/Auckland', 'America/Sao_Paulo',
        'Africa/Johannesburg', 'Europe/Moscow', 'Asia/Singapore', 'America/Chicago',
        'Asia/Dubai', 'Europe/Paris', 'America/Denver', 'Asia/Shanghai', 'Pacific/Honolulu',
        'Atlantic/Reykjavik']) z),
windows(i, kind, rule) as (
    select i, k.kind, case k.kind
        when 'manual' then '{{"kind": "manual"}}'::jsonb
        when 'single' then jsonb_build_object('kind', 'single',
            'startsAt', to_char(now() at time zone 'utc' - interval '1 hour', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
            'endsAt', to_char(now() at time zone 'utc' + (i % 3 - 1) * interval '2 hours', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))
        when 'recurring_interval' then jsonb_build_object('kind', 'recurring_interval',
            'firstStartAt', '2026-01-01T03:00:00Z', 'everyDays', 1 + i % 7, 'durationMinutes', 60 + i)
        when 'recurring_weekday' then jsonb_build_object('kind', 'recurring_weekday',
            'weekdays', '["mon", "wed", "fri", "sun"]'::jsonb, 'startTime', '03:00:00',
            'durationMinutes', 120 + 30 * (i % 40))
        else jsonb_build_object('kind', 'recurring_day_of_month',
            'daysOfMonth', '[1, 15, -1]'::jsonb, 'startTime', '22:30:00', 'durationMinutes', 600)
        end
    from generate_series(0, {0} - 1) i,
    lateral (select (array['manual', 'single', 'recurring_interval', 'recurring_weekday',
                           'recurring_day_of_month'])[i % 5 + 1] as kind) k)
insert into maintenance.windows (id, name, kind, timezone, rule, active_manual)
select ('00000000-0000-7000-8000-' || lpad(to_hex(i), 12, '0'))::uuid, 'window ' || i, kind,
       (select zone from zones where n = i % 20), rule, kind = 'manual' and i % 2 = 0
from windows;
insert into maintenance.window_targets (window_id, target_type, target)
select w.id, (array['device', 'check', 'tag'])[j % 3 + 1],
       case when j % 3 = 2 then 'tag-' || j else gen_random_uuid()::text end
from maintenance.windows w, generate_series(0, {1} - 1) j;
analyze maintenance.windows, maintenance.window_targets;
)",
                                         kWindows, kTargets));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Filled in by the coroutine in `run_hub`. `covered` belongs to the instant of the first read, and
// may differ from later ones as windows open and close.
struct HubFigures {
    double reads_per_second = 0;
    double evaluation_share = 0;  // of the whole read's time
    std::size_t covered = 0;
};

// Runs everything on one thread, with one read in flight at a time, to match the blocking loop in
// `run_bare`. The coroutine captures locals by reference, which holds because `io.run()` returns
// before they go out of scope.
HubFigures run_hub(const std::string& url, double seconds) {
    asio::io_context io(1);
    HubFigures out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(io.get_executor(), url);
            // The coroutine is spawned detached, so its result goes nowhere. Failures therefore
            // print and end the process here instead of returning to the caller.
            if (!pool) {
                fmt::print(stderr, "pool connect failed: {}\n", pg::describe(pool.error()));
                std::exit(1);
            }
            // Taken before the clock starts, so costs paid only on first use stay out of the rate.
            auto first =
                co_await maintenance::active_targets(*pool, std::chrono::system_clock::now());
            if (!first) {
                fmt::print(stderr, "the hub's read failed: {}\n",
                           maintenance::describe(first.error()));
                std::exit(1);
            }
            out.covered = first->devices.size() + first->checks.size() + first->tags.size();
            // The whole read, as an attempt makes it.
            long reads = 0;
            auto start = Clock::now();
            const auto end = start + std::chrono::duration<double>(seconds);
            // The time is checked only between reads, so the last one may run past `end`. The rate
            // divides by the time really spent: 1,000 reads in 5.002 s count as 199.9 a second,
            // not 200.
            while (Clock::now() < end) {
                auto got =
                    co_await maintenance::active_targets(*pool, std::chrono::system_clock::now());
                if (!got) {
                    std::exit(1);
                }
                ++reads;
            }
            out.reads_per_second = double(reads) / seconds_since(start);
            // The in-force evaluation alone, over windows read once.
            auto windows = co_await maintenance::store::all(*pool);
            if (!windows) {
                std::exit(1);
            }
            long evaluations = 0;
            start = Clock::now();
            // A quarter of the reading time, so 5 s of reads are followed by 1.25 s of
            // evaluations.
            const auto eval_end = start + std::chrono::duration<double>(seconds / 4);
            while (Clock::now() < eval_end) {
                auto targets =
                    maintenance::ActiveTargets::of(*windows, std::chrono::system_clock::now());
                evaluations += targets.tags.empty() ? 0 : 1;
            }
            const double per_evaluation = seconds_since(start) / double(evaluations);
            // Seconds per evaluation times reads per second is evaluation time over read time: 0.5
            // ms at 400 reads a second gives 0.2, printed as 20.0%.
            out.evaluation_share = per_evaluation * out.reads_per_second;
            // `io.run()` returns only when no work is left on the context, so the pool is closed
            // once the last figure is taken.
            pool->close();
        },
        asio::detached);
    io.run();
    return out;
}

// Sends the statement over one blocking connection. `PQexecParams` returns after the whole result
// has arrived, so the time covers the transfer of every row though no value is looked at.
double run_bare(const std::string& url, double seconds) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        fmt::print(stderr, "bare connect failed: {}", PQerrorMessage(conn));
        std::exit(1);
    }
    long reads = 0;
    long rows = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // Binary results, as the hub's client asks for them.
        PGresult* r = PQexecParams(conn, kAll, 0, nullptr, nullptr, nullptr, nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            fmt::print(stderr, "bare query failed: {}\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        rows += PQntuples(r);
        // Each result belongs to the caller; without this, memory would grow with every read of
        // the loop.
        PQclear(r);
        ++reads;
    }
    // Taken before `PQfinish`, so closing the connection does not lower the rate.
    const double rate = double(reads) / seconds_since(start);
    PQfinish(conn);
    // Targets come as arrays inside their window's row, so each read must give exactly 200 rows
    // whatever `kTargets` is: 1,000 reads must add up to 200,000. Any other sum means the rate was
    // measured on different data.
    if (rows != reads * kWindows) {
        fmt::print(stderr, "the bare read saw {} rows in {} reads\n", rows, reads);
        std::exit(1);
    }
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the database fixture is built, so a run outside the script ends with this
    // hint.
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    hub::test_support::MigratedDatabase db;
    // Seeding uses the owner login, while both measured runs get the same `runtime_url`, so they
    // read the same rows under the same login.
    seed(db);
    const std::string url = db.runtime_url();

    // The two runs follow one another, so neither competes with the other for the server.
    const HubFigures hub = run_hub(url, seconds);
    const double bare = run_bare(url, seconds);
    fmt::print("{} windows of five kinds in 20 zones, {} targets each; {} targets in force now\n",
               kWindows, kTargets, hub.covered);
    fmt::print("hub active_targets:   {:8.1f} reads/s (in-force evaluation {:.1f}% of each)\n",
               hub.reads_per_second, 100.0 * hub.evaluation_share);
    fmt::print("bare libpq statement: {:8.1f} reads/s\n", bare);
    // A ratio of rates, not of times: 300 reads a second against 400 prints 0.75x, so a lower
    // figure means a slower hub.
    fmt::print("ratio hub/bare:       {:8.2f}x\n", hub.reads_per_second / bare);
    return 0;
}
