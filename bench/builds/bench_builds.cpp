// The build queue under eight builders at once: 1,000 queued linux-x86_64
// jobs claimed until none is left, each claim followed by a FAILED report,
// through jobs::claim and jobs::report on the hub's pool; then, on a second
// database seeded alike, the same statements written by hand over bare
// libpq in eight threads. Run on the cluster that scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/builds/bench_builds [THREADS]
// THREADS (1 by default: one of the hub's lanes, each an io_context of one
// thread) run the hub's side on one io_context.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet/builds/jobs.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/events/bus.hpp"
#include "support/migrated_database.hpp"

namespace {

namespace asio = boost::asio;
namespace builds = hub::fleet::builds;
using Clock = std::chrono::steady_clock;
using pelko::testing::Login;

// seed creates this many jobs and check expects exactly as many claims, so both have to use the
// same constant.
constexpr int kJobs = 1000;
constexpr int kBuilders = 8;

// The operator, eight linux builders with their tokens, and 1,000 releases
// of one queued linux-x86_64 job each, created a microsecond apart.
void seed(const hub::test_support::MigratedDatabase& db) {
    // {0} is the number of builders and {1} the number of jobs. Ids end in the row number as 12
    // hex digits, which lets later inserts refer to earlier rows without looking them up; the
    // order of the inserts follows those references. The growing created_at gives the claims a
    // definite oldest job, and the analyze lines give the planner statistics for the freshly
    // filled tables.
    db.run_sql(Login::Owner, fmt::format(R"(
insert into access.operators (id, username, password_hash, created_at) values
    ('00000000-0000-7000-8000-000000000001', 'op', 'x', now());
insert into access.api_tokens (id, operator_id, token_hash, scope, kind, expires_at, created_at)
select ('00000000-0000-7000-8002-' || lpad(to_hex(i), 12, '0'))::uuid,
       '00000000-0000-7000-8000-000000000001', sha256(i::text::bytea), 'builder', 'builder',
       now() + interval '180 days', now()
from generate_series(1, {0}) i;
insert into builds.builders (id, name, os, arch, client_addr, token_id, enrolled_at)
select ('00000000-0000-7000-8003-' || lpad(to_hex(i), 12, '0'))::uuid, 'builder-' || i, 'linux',
       'x86_64', ('10.0.0.' || i)::inet,
       ('00000000-0000-7000-8002-' || lpad(to_hex(i), 12, '0'))::uuid, now()
from generate_series(1, {0}) i;
insert into builds.releases (id, version, commit_sha, created_by, created_by_name, created_at)
select ('00000000-0000-7000-8004-' || lpad(to_hex(i), 12, '0'))::uuid, '1.' || i || '.0',
       repeat('c', 40), '00000000-0000-7000-8000-000000000001', 'op', now()
from generate_series(1, {1}) i;
insert into builds.jobs (id, release_id, target, version, state, created_at, queued_at,
                         state_changed_at)
select ('00000000-0000-7000-8005-' || lpad(to_hex(i), 12, '0'))::uuid,
       ('00000000-0000-7000-8004-' || lpad(to_hex(i), 12, '0'))::uuid, 'linux-x86_64',
       '1.' || i || '.0', 'queued', now() + i * interval '1 microsecond', now(), now()
from generate_series(1, {1}) i;
select events.ensure_day_partition('event_log', now());
analyze builds.jobs;
analyze builds.releases;
analyze builds.builders;
)",
                                         kBuilders, kJobs));
}

// Has to agree with the rows from seed: i = 10 gives an id ending in 00000000000a and the name
// builder-10. Numbers start at 1, as generate_series does there.
builds::Builder builder(int i) {
    builds::Builder b;
    b.id = *builds::BuilderId::parse(fmt::format("00000000-0000-7000-8003-{:012x}", i));
    b.name = fmt::format("builder-{}", i);
    b.os = builds::Os::Linux;
    b.arch = builds::Arch::X86_64;
    return b;
}

// PostgreSQL stores timestamps to the microsecond, so finer digits are cut off here.
builds::Instant now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// What one side did: the claimed job ids and each claim's time.
struct Run {
    // Guards the two vectors, which add fills together so that they keep equal lengths.
    std::mutex mu;
    std::vector<std::string> jobs;
    std::vector<double> claim_seconds;
    double seconds = 0;
    // Atomic because builders on different threads may set it without taking mu.
    std::atomic<bool> failed = false;

    void add(std::string job, double took) {
        std::lock_guard lock(mu);
        jobs.push_back(std::move(job));
        claim_seconds.push_back(took);
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One builder: claim, report FAILED, until nothing is left.
asio::awaitable<void> hub_builder(builds::jobs::BuildQueue queue, int i, Run* run,
                                  std::atomic<int>* running, Clock::time_point start) {
    // queue was taken by value, so it lives in the coroutine's frame with me, and both last across
    // every co_await.
    const builds::Builder me = builder(i);
    for (;;) {
        const auto t0 = Clock::now();
        auto claimed = co_await builds::jobs::claim(queue, me, now());
        const double took = seconds_since(t0);
        // Two layers: the outer one is empty when the claim failed, the inner one when it
        // succeeded but found no job. Only the first marks the run as failed.
        if (!claimed) {
            fmt::print(stderr, "claim failed: {}\n", builds::display(claimed.error()));
            run->failed = true;
            break;
        }
        if (!*claimed) {
            break;
        }
        // took was measured before the report, so the percentiles describe claims alone, while the
        // run's total time includes the reports. The last, empty claim is not recorded.
        run->add((*claimed)->id.to_string(), took);
        builds::Report report{
            (*claimed)->id, builds::JobState::Failed, {}, std::string("benchmark")};
        auto reported = co_await builds::jobs::report(queue, me, std::move(report), now());
        if (!reported) {
            fmt::print(stderr, "report failed: {}\n", builds::display(reported.error()));
            run->failed = true;
            break;
        }
    }
    // The decrement is atomic, so exactly one builder sees 0, whether the others ended normally or
    // on an error. That last one stops the clock and closes the pool; closing it sooner would take
    // it from builders still at work.
    if (--*running == 0) {
        run->seconds = seconds_since(start);
        queue.pool.close();
    }
}

asio::awaitable<void> hub_start(asio::io_context* io, std::string url, Run* run,
                                std::atomic<int>* running) {
    pg::PoolSettings settings;
    // One connection for each builder, so that none has to wait for another's.
    settings.max_connections = kBuilders;
    auto connected = co_await pg::Pool::connect(io->get_executor(), url, settings);
    if (!connected) {
        fmt::print(stderr, "pool connect failed: {}\n", pg::describe(connected.error()));
        std::exit(1);
    }
    const builds::jobs::BuildQueue queue{*connected, hub::fleet::events::Bus(),
                                         builds::updates::Updates::make()};
    // Taken after the pool has connected, so connecting is not counted, and handed to every
    // builder so that the last one can work out the total.
    const auto start = Clock::now();
    for (int i = 1; i <= kBuilders; ++i) {
        // Each coroutine gets its own copy of queue, since this function returns while they still
        // run. run and running are pointers into frames that outlast them, because run_hub joins
        // its threads before it returns.
        asio::co_spawn(*io, hub_builder(queue, i, run, running, start), asio::detached);
    }
}

// The hub's side on `threads` threads of one io_context.
void run_hub(const std::string& url, int threads_count, Run& run) {
    asio::io_context io(threads_count);
    // Starts at the full number before any builder exists; counting up as they start could let an
    // early finisher reach 0 too soon.
    std::atomic<int> running = kBuilders;
    // Spawned before the threads start: io.run() returns at once when the context has no work.
    asio::co_spawn(io, hub_start(&io, url, &run, &running), asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&] { io.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

// The hub's statements by hand.
class Bare {
  public:
    // PQconnectdb hands back an object for a failed connection too, so its status has to be asked
    // for. A connection cannot serve two threads at once, so each builder makes its own Bare.
    explicit Bare(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            fmt::print(stderr, "bare connect failed: {}", PQerrorMessage(conn_));
            std::exit(1);
        }
    }
    ~Bare() { PQfinish(conn_); }

    // Values go as text, and a nullptr among them is SQL NULL. The caller owns the result and must
    // PQclear it; exec does so for statements whose rows are not needed. A failed statement ends
    // the process.
    PGresult* run(const std::string& sql, const std::vector<const char*>& values = {}) {
        PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            fmt::print(stderr, "bare statement failed: {}\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        return r;
    }
    void exec(const std::string& sql, const std::vector<const char*>& values = {}) {
        PQclear(run(sql, values));
    }

  private:
    PGconn* conn_;
};

// Taken from the hub's own store, so both sides select the same columns. The code below relies on
// their order: 0 is the job's id and 13 its queued_at.
const std::string kHead(builds::store::kJobQueryHead);
// Writes the state and its timestamps whole, so a caller must pass again whatever is to be kept. A
// CASE without ELSE gives NULL, so any state but uploading clears both publishing columns.
const std::string kSave =
    "UPDATE builds.jobs SET state = $2, failure_reason = $3, attempts = $4, builder_id = $5, "
    "builder_name = $6, lease_ends_at = $7, log_sequence = $8, queued_at = $9, claimed_at = $10, "
    "building_at = $11, uploading_at = $12, published_at = $13, failed_at = $14, "
    "cancelled_at = $15, state_changed_at = $16, "
    "publishing_since = CASE WHEN $2 = 'uploading' THEN publishing_since END, "
    "publish_held_until = CASE WHEN $2 = 'uploading' THEN publish_held_until END "
    "WHERE id = $1";

// Prints whole seconds and then the rest as six digits, in UTC: 1500 microseconds past noon end in
// 12:00:00.001500+00. Without the zero padding that would read as .1500, a later instant.
std::string stamp(builds::Instant at) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06}+00",
                       std::chrono::floor<std::chrono::seconds>(at),
                       (at.time_since_epoch() % std::chrono::seconds(1)).count());
}

void bare_builder(const std::string& url, int i, Run& run) {
    Bare db(url);
    const std::string id = builder(i).id.to_string();
    const std::string name = builder(i).name;
    for (;;) {
        const auto t0 = Clock::now();
        const std::string at = stamp(now());
        const std::string lease = stamp(now() + std::chrono::seconds(90));
        db.exec("BEGIN");
        // Holds the builder's row until COMMIT, so two claims for one builder would run one after
        // the other. NO KEY leaves other transactions free to check foreign keys against the row.
        PQclear(
            db.run("SELECT id FROM builds.builders WHERE id = $1 FOR NO KEY UPDATE", {id.c_str()}));
        // The rows of this and the next query are dropped; they run so that the claim costs the
        // same round trips.
        PQclear(db.run(kHead + "WHERE j.lease_ends_at <= $1 ORDER BY j.lease_ends_at, j.id FOR "
                               "UPDATE OF j SKIP LOCKED",
                       {at.c_str()}));
        PQclear(
            db.run("SELECT EXISTS (SELECT 1 FROM builds.jobs WHERE builder_id = $1 AND "
                   "lease_ends_at > $2)",
                   {id.c_str(), at.c_str()}));
        // Locks the oldest queued job. SKIP LOCKED passes over rows that other builders are
        // claiming, so eight threads take different jobs instead of queueing for one; the id
        // settles equal creation times.
        PGresult* oldest = db.run(kHead +
                                      "WHERE j.state = 'queued' AND j.target = ANY($1::text[]) "
                                      "ORDER BY j.created_at, j.id LIMIT 1 FOR UPDATE OF j "
                                      "SKIP LOCKED",
                                  {"{linux-x86_64}"});
        if (PQntuples(oldest) == 0) {
            PQclear(oldest);
            db.exec("COMMIT");
            break;
        }
        // PQgetvalue points into the result, so both values are copied before PQclear frees it.
        const std::string job = PQgetvalue(oldest, 0, 0);
        const std::string queued_at = PQgetvalue(oldest, 0, 13);
        PQclear(oldest);
        // The values follow $1 to $16 of kSave. The instant at serves as both claimed_at and
        // state_changed_at, and the lease ends 90 s after the claim.
        db.exec(kSave, {job.c_str(), "claimed", nullptr, "0", id.c_str(), name.c_str(),
                        lease.c_str(), "0", queued_at.c_str(), at.c_str(), nullptr, nullptr,
                        nullptr, nullptr, nullptr, at.c_str()});
        db.exec("UPDATE builds.jobs SET log_key_lines_left = $2 WHERE id = $1",
                {job.c_str(), nullptr});
        db.exec("COMMIT");
        // Comes after COMMIT, so the time includes making the claim durable.
        run.add(job, seconds_since(t0));

        const std::string later = stamp(now());
        db.exec("BEGIN");
        // The claim's transaction released its locks, so the job is locked anew before it changes
        // again.
        PQclear(db.run(kHead + "WHERE j.id = $1 FOR UPDATE OF j", {job.c_str()}));
        PQclear(
            db.run("SELECT CASE WHEN publishing_since IS NOT NULL THEN publish_attempts END "
                   "FROM builds.jobs WHERE id = $1",
                   {job.c_str()}));
        PQclear(db.run("SELECT log_key_lines_left FROM builds.jobs WHERE id = $1", {job.c_str()}));
        // The lease becomes NULL, while queued_at and claimed_at are passed again because kSave
        // would otherwise erase them. The instant later fills failed_at and state_changed_at.
        db.exec(kSave, {job.c_str(), "failed", "benchmark", "0", id.c_str(), name.c_str(), nullptr,
                        "0", queued_at.c_str(), at.c_str(), nullptr, nullptr, nullptr,
                        later.c_str(), nullptr, later.c_str()});
        // Runs before the insert so that the day's partition is there to take the row. The event
        // and the failed state share one transaction and appear together or not at all.
        PQclear(db.run("select events.ensure_day_partition($1, $2)", {"event_log", later.c_str()}));
        PQclear(
            db.run("insert into events.event_log (id, at, severity, source, device_id, "
                   "device_name, message, actor_kind) values (gen_random_uuid(), $1, 'error', "
                   "'hub', null, null, $2, 'hub') returning at",
                   {later.c_str(), "The build of 1.0.0 for linux-x86_64 failed: benchmark."}));
        db.exec("COMMIT");
    }
}

void run_bare(const std::string& url, Run& run) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 1; i <= kBuilders; ++i) {
        // i is captured by value because the loop goes on changing it; url and run may be
        // references, as the threads are joined before this function returns.
        threads.emplace_back([&, i] { bare_builder(url, i, run); });
    }
    for (auto& t : threads) {
        t.join();
    }
    run.seconds = seconds_since(start);
}

// Sorts its own copy, leaving the run's order alone. The index is p times the size, rounded down
// and capped at the last: of 1000 values, 0.99 picks index 990. v must hold at least one value.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// "1000 claims of 1000 distinct jobs" and whether that is the whole queue.
bool check(const char* side, const Run& run) {
    const std::set<std::string> distinct(run.jobs.begin(), run.jobs.end());
    // Both counts are needed: 1001 claims of 1000 distinct jobs would mean that one was handed out
    // twice, and 999 of 999 that one was left behind.
    const bool ok = !run.failed && run.jobs.size() == kJobs && distinct.size() == kJobs;
    fmt::print("{}: {} claims of {} distinct jobs{}\n", side, run.jobs.size(), distinct.size(),
               ok ? ", none twice" : " - WRONG");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    // Claims use the queue up, so each side gets a freshly seeded database of its own.
    hub::test_support::MigratedDatabase hub_db;
    hub::test_support::MigratedDatabase bare_db;
    seed(hub_db);
    seed(bare_db);

    Run hub_run;
    // Returns only when the hub's threads have ended, so the two sides never compete for the
    // server.
    run_hub(hub_db.runtime_url(), threads, hub_run);
    Run bare_run;
    run_bare(bare_db.runtime_url(), bare_run);

    const double hub_rate = static_cast<double>(hub_run.jobs.size()) / hub_run.seconds;
    const double bare_rate = static_cast<double>(bare_run.jobs.size()) / bare_run.seconds;
    fmt::print("hub:  {:8.1f} claims/s  p50 {:6.2f} ms  p99 {:6.2f} ms\n", hub_rate,
               1e3 * percentile(hub_run.claim_seconds, 0.5),
               1e3 * percentile(hub_run.claim_seconds, 0.99));
    fmt::print("bare: {:8.1f} claims/s  p50 {:6.2f} ms  p99 {:6.2f} ms\n", bare_rate,
               1e3 * percentile(bare_run.claim_seconds, 0.5),
               1e3 * percentile(bare_run.claim_seconds, 0.99));
    fmt::print("ratio hub/bare: {:.2f} (goal >= 0.7)\n", hub_rate / bare_rate);
    // A single & evaluates both calls, so the second side's line is printed even when the first
    // check fails. The exit status rests on these checks and not on the ratio.
    const bool ok = check("hub", hub_run) & check("bare", bare_run);
    return ok ? 0 : 1;
}
