// A page of the project list with every field the front end shows, its
// cursors, page end and languages, through the hub's own schema, beside
// hand-written SQL of the same reads (the extension switches, the page, the
// languages, the three `= ANY($1)` reads and one standing read per account)
// over bare libpq, on the cluster that scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/projects/bench_projects [seconds]

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleet/access/identity.hpp"
#include "graphql/execution.hpp"
#include "schema/schema.hpp"
#include "support/migrated_database.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using pelko::testing::Login;

// Only the printed summary uses this. The seed's SQL has its own literal 500, so the two have to
// change together.
constexpr int kProjects = 500;
// Sets the pool's connection limit, the hub's coroutines in flight and the baseline's threads,
// which keeps the two sides equal.
constexpr int kConcurrent = 16;
constexpr int kLatencyRounds = 30;
// Statement counts are divided by this number, so 180 counted calls would print as 9.0 per page.
constexpr int kStatementPages = 20;

// No cursor is passed, so each request reads the first page again. The 50 here matches the
// baseline, which asks for 51 rows and keeps 50.
const std::string kPage =
    "{ projects(first: 50) { languages pageInfo { hasNextPage endCursor } edges { cursor node { "
    "id slug name subjectKey syncedAt repositories { id fullName url defaultBranch private "
    "archived fork description leftOut gone access } resources { id kind state foundAt "
    "confirmedAt evidence { sign path } } } } } }";

// 500 projects with one to three repositories each over three accounts, the
// third repository of every fifth project left out; each repository has a
// Dockerfile and every other one a vercel.json; each project a found server
// and every fourth a confirmed Vercel resource.
void seed(const hub::test_support::MigratedDatabase& db) {
    // Rows go in parents first: accounts and projects, then repositories, then signs and
    // resources. Repository ids use i * 4 + k, which stays unique because k is at most 2: project
    // 1 gets 4 and 5, project 2 gets 8, 9 and 10. The k seconds added to first_seen_at make k = 0
    // a project's first repository, the one that gives its language. The closing analyze gives the
    // planner statistics before anything is timed.
    db.run_sql(Login::Owner, R"(
insert into extensions.switches (key, is_on, changed_at, changed_by)
values ('projects', true, now(), 'bench');
insert into sources.accounts (id, source, label, instance_key, next_sync_at, created_at)
select ('00000000-0000-7000-8000-00000000000' || a)::uuid, 'github', 'a' || a, '1/' || a, now(), now()
from generate_series(1, 3) a;
insert into projects.projects (id, slug, name, created_at)
select ('00000000-0000-7000-8001-' || lpad(to_hex(i), 12, '0'))::uuid, 'project-' || i,
       'Project ' || lpad(i::text, 4, '0'), now()
from generate_series(1, 500) i;
insert into projects.repositories (id, project_id, account_id, forge, external_id, full_name,
    html_url, default_branch, private, archived, fork, description, pushed_at, original,
    left_out_at, first_seen_at, updated_at, listed_at, primary_language, size_kib, stars,
    commit_count, last_commit_at, repository_created_at)
select ('00000000-0000-7000-8002-' || lpad(to_hex(i * 4 + k), 12, '0'))::uuid,
       ('00000000-0000-7000-8001-' || lpad(to_hex(i), 12, '0'))::uuid,
       ('00000000-0000-7000-8000-00000000000' || (1 + (i + k) % 3))::uuid, 'github',
       (i * 4 + k)::text, 'acme/project-' || i || '-' || k,
       'https://github.com/acme/project-' || i || '-' || k, 'main', k = 1, false, false,
       'Repository ' || k || ' of project ' || i, now(), '{}',
       case when k = 2 and i % 5 = 0 then now() end, now() + k * interval '1 second', now(),
       now(), (array['C', 'Go', 'Rust', 'TypeScript', 'Zig'])[1 + i % 5], 100 + i, i % 50,
       i * 3, now() - i * interval '1 hour', now() - i * interval '1 day'
from generate_series(1, 500) i, generate_series(0, 2) k
where k < 1 + i % 3;
insert into projects.signs (repository_id, origin, sign, path)
select id, 'tree', 'dockerfile', 'Dockerfile' from projects.repositories;
insert into projects.signs (repository_id, origin, sign, path)
select id, 'tree', 'vercel_json', 'vercel.json' from projects.repositories
where external_id::int % 2 = 0;
insert into projects.resources (id, project_id, kind, state, found_at)
select gen_random_uuid(), id, 'server', 'found', now() from projects.projects;
insert into projects.resources (id, project_id, kind, state, found_at, confirmed_at, confirmed_by)
select gen_random_uuid(), id, 'vercel', 'confirmed', now(), now(), 'operator'
from projects.projects p where (select count(*) from projects.projects q where q.id <= p.id) % 4 = 0;
analyze extensions.switches, sources.accounts, projects.projects, projects.repositories,
        projects.signs, projects.resources;
)");
}

// The same reads written by hand, one statement each, the page's ids bound
// as one array.
struct Baseline {
    // Owned by this object and closed by its destructor. A libpq connection must not be used by
    // two threads at once, so each worker makes its own Baseline.
    PGconn* conn = nullptr;

    explicit Baseline(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) {
            fmt::print(stderr, "bare connect failed: {}", PQerrorMessage(conn));
            std::exit(1);
        }
    }
    ~Baseline() { PQfinish(conn); }

    // The caller owns the result and must PQclear it. Parameters and results travel as text, a
    // null entry in values is bound as SQL NULL, and the server infers the types. Any status other
    // than returned rows ends the program, so callers need no checks.
    PGresult* run(const char* sql, int n = 0, const char* const* values = nullptr) {
        PGresult* r = PQexecParams(conn, sql, n, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            fmt::print(stderr, "bare query failed: {}\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        return r;
    }

    // The reads depend on each other: the page gives the project ids, and the repositories found
    // by them give the accounts. On the seeded data this makes nine statements: six fixed ones and
    // one for each of the three accounts.
    void page() {
        PQclear(run("SELECT key FROM extensions.switches WHERE is_on"));
        // $1 false picks repositories that are not left out, and $4 is the limit. The nulls mean
        // no cursor ($2, $3, $9) and no language or size filter ($6 to $8). With $5 as 'name' no
        // CASE branch matches, so the ranks are equal and the order falls to sort_name and id.
        const char* page_params[] = {"false", nullptr, nullptr, "51",   "name",
                                     nullptr, nullptr, nullptr, nullptr};
        // The fallback rank is one above the smallest bigint because the query negates it, and the
        // smallest bigint itself would overflow when negated.
        PGresult* page = run(
            "WITH ranked AS ( SELECT p.id, p.slug, p.name, lower(p.name) AS sort_name, "
            "COALESCE(CASE $5 WHEN 'commit' THEN extract(epoch FROM r.last_commit_at)::bigint "
            "WHEN 'created' THEN extract(epoch FROM r.repository_created_at)::bigint WHEN "
            "'count' THEN r.commit_count::bigint WHEN 'stars' THEN r.stars::bigint END, "
            "-9223372036854775807) AS rank FROM projects.projects p JOIN LATERAL ( SELECT "
            "r.primary_language, r.size_kib, r.last_commit_at, r.repository_created_at, "
            "r.commit_count, r.stars FROM projects.repositories r WHERE r.project_id = p.id AND "
            "(r.left_out_at IS NOT NULL) = $1::boolean ORDER BY r.first_seen_at, r.id LIMIT 1 ) "
            "r ON true WHERE (NOT $1::boolean OR NOT EXISTS ( SELECT 1 FROM "
            "projects.repositories kept WHERE kept.project_id = p.id AND kept.left_out_at IS "
            "NULL )) AND ($6::text IS NULL OR r.primary_language = $6) AND ($7::integer IS NULL "
            "OR r.size_kib >= $7) AND ($8::integer IS NULL OR r.size_kib <= $8) ) SELECT id, "
            "slug, name, sort_name, CASE WHEN $5 <> 'name' THEN rank END AS rank FROM ranked "
            "WHERE $2::text IS NULL OR (-rank, sort_name COLLATE \"C\", id) > "
            "(-COALESCE($9::bigint, -9223372036854775807), $2 COLLATE \"C\", $3::uuid) ORDER BY "
            "ranked.rank DESC, sort_name COLLATE \"C\", id LIMIT $4::bigint",
            9, page_params);
        std::string ids = "{";
        // The 51st row only shows that another page exists, so its id is left out. The result is
        // an array literal such as {a,b}; an empty page gives {}, which is a valid empty array.
        for (int i = 0; i < std::min(PQntuples(page), 50); ++i) {
            ids += (i ? "," : "") + std::string(PQgetvalue(page, i, 0));
        }
        ids += "}";
        PQclear(page);
        const char* side[] = {"false"};
        // Covers the whole list rather than the page's 50 projects, taking the language of each
        // project's first repository on the chosen side.
        PQclear(
            run("SELECT DISTINCT r.primary_language COLLATE \"C\" AS primary_language FROM "
                "projects.projects p JOIN LATERAL ( SELECT r.primary_language FROM "
                "projects.repositories r WHERE r.project_id = p.id AND (r.left_out_at IS NOT "
                "NULL) = $1::boolean ORDER BY r.first_seen_at, r.id LIMIT 1 ) r ON true WHERE "
                "(NOT $1::boolean OR NOT EXISTS ( SELECT 1 FROM projects.repositories kept WHERE "
                "kept.project_id = p.id AND kept.left_out_at IS NULL )) AND r.primary_language "
                "IS NOT NULL ORDER BY primary_language",
                1, side));
        // Points into ids and is bound again by the last two reads, so ids must stay alive and
        // unchanged until the end of the method.
        const char* one[] = {ids.c_str()};
        PGresult* repositories =
            run("SELECT id, project_id, account_id, full_name, html_url, default_branch, "
                "private, archived, fork, description, pushed_at, left_out_at IS NOT NULL AS "
                "left_out, gone_at IS NOT NULL AS gone, listed_at FROM projects.repositories "
                "WHERE project_id = ANY($1) ORDER BY project_id, first_seen_at, id",
                1, one);
        // Collects distinct account ids in order of appearance. The linear search is enough for
        // the three seeded accounts.
        std::vector<std::string> accounts;
        for (int i = 0; i < PQntuples(repositories); ++i) {
            if (PQgetisnull(repositories, i, 2)) {
                continue;
            }
            // Column 2 is account_id, so the select list above cannot be reordered freely. The
            // value is copied because PQclear frees the memory it points to.
            std::string a = PQgetvalue(repositories, i, 2);
            if (std::find(accounts.begin(), accounts.end(), a) == accounts.end()) {
                accounts.push_back(std::move(a));
            }
        }
        PQclear(repositories);
        // One read per account, although an array would do, because the baseline mirrors the
        // standing read described at the top.
        for (const std::string& a : accounts) {
            const char* account[] = {a.c_str()};
            PQclear(
                run("SELECT id, source, label, instance_key, credential_id, last_started_at, "
                    "last_sync_at, last_error_kind, last_error, failure_count, next_sync_at, "
                    "paused_at, run_generation, run_until, created_at FROM sources.accounts "
                    "WHERE id = $1",
                    1, account));
        }
        PQclear(
            run("SELECT id, project_id, kind, state, found_at, confirmed_at FROM "
                "projects.resources WHERE project_id = ANY($1) ORDER BY project_id, found_at, id",
                1, one));
        // Signs belong to repositories but are read per project. DISTINCT folds repeats, so a
        // project whose two repositories both have a Dockerfile yields one row for it.
        PQclear(
            run("SELECT DISTINCT r.project_id, s.sign COLLATE \"C\" AS sign, s.path COLLATE "
                "\"C\" AS path FROM projects.signs s JOIN projects.repositories r ON r.id = "
                "s.repository_id WHERE r.project_id = ANY($1) AND r.left_out_at IS NULL ORDER "
                "BY r.project_id, sign, path",
                1, one));
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's vector alone. It needs at least one value; with an
// even count it picks the upper of the two middle ones, so 30 rounds give the 16th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs requests against the schema inside this process, with no HTTP in between. One instance
// serves the 16 concurrent coroutines; page() is const and builds its own request on each call.
class Hub {
  public:
    explicit Hub(pg::Pool pool) {
        hub::schema::Dependencies deps;
        deps.config = std::make_shared<const hub::config::Config>();
        deps.pool = pool;
        deps.clock = hub::clock::system_clock();
        schema_ = hub::schema::build_schema(std::move(deps));
        identity_.operator_name = "bench";
        // An expiry at the end of time keeps the identity valid however long the run lasts.
        identity_.expires_at = hub::clock::Instant::max();
    }

    // One page; false when the answer holds errors.
    asio::awaitable<bool> page() const {
        graphql::Request request;
        request.query = kPage;
        request.introspection = graphql::Introspection::Disabled;
        // The identity travels with the request rather than the schema, so it has to be attached
        // anew before each execution.
        graphql::Request attached =
            hub::fleet::access::identity::Identity::attach(identity_, std::move(request));
        graphql::Response answer = co_await graphql::execute(schema_, std::move(attached));
        // An answer can carry data and errors together. Any error fails the page, so a partial
        // answer is never counted as a good one.
        if (!answer.errors.empty()) {
            fmt::print(stderr, "hub page failed: {}\n",
                       boost::json::serialize(graphql::to_json(answer)));
            co_return false;
        }
        co_return true;
    }

  private:
    graphql::Schema schema_;
    hub::fleet::access::identity::Identity identity_;
};

// Sums the calls made in this database by the runtime role alone. The query itself runs as
// superuser, so the harness's own statements stay out of the figure. The coalesce yields 0 when
// nothing was recorded, since stol cannot parse an empty string.
long statements(const hub::test_support::MigratedDatabase& db, const std::string& runtime) {
    return std::stol(db.query_text(
        Login::Superuser,
        "select coalesce(sum(calls), 0) from pg_stat_statements where dbid = (select oid from "
        "pg_database where datname = current_database()) and userid = (select oid from pg_roles "
        "where rolname = '" +
            runtime + "')"));
}

// The zeros stand for any user and any statement, so the counters of this database alone are
// cleared. Call it right before the pages to be counted.
void reset(const hub::test_support::MigratedDatabase& db) {
    db.run_sql(Login::Superuser,
               "select pg_stat_statements_reset(0, (select oid from pg_database where datname = "
               "current_database()), 0)");
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    // Applies to the hub's load and to the baseline's load separately, so the two together take
    // twice as long.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    hub::test_support::MigratedDatabase db;
    seed(db);
    db.database().count_statements();
    // Asks the server for the role's name, which statements() then filters on.
    const std::string runtime = db.query_text(Login::Runtime, "select current_user");
    // The hub and the baseline both connect with this URL, so they run as the same role and one
    // filter counts either side.
    const std::string url = db.runtime_url();

    // The hub: its schema on one io_context served by four threads, with a
    // pool as large as the baseline's connections.
    asio::io_context io(4);
    // Declared after the io_context and therefore destroyed before it, so the schema and the pool
    // it was given go while their executor still exists.
    std::unique_ptr<Hub> hub;
    double hub_rate = 0;
    double hub_latency = 0;
    double hub_statements = 0;
    std::atomic<bool> failed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            pg::PoolSettings settings;
            settings.max_connections = kConcurrent;
            auto pool = co_await pg::Pool::connect(io.get_executor(), url, settings);
            if (!pool) {
                fmt::print(stderr, "pool connect failed: {}\n", pg::describe(pool.error()));
                std::exit(1);
            }
            hub = std::make_unique<Hub>(*pool);
            // The first page doubles as a check and a warm-up: it stops the program if the schema
            // cannot answer, and its time is not among the latencies.
            if (!co_await hub->page()) {
                std::exit(1);
            }
            std::vector<double> latencies;
            // One request at a time with nothing else in flight, so this is the latency without
            // queueing.
            for (int i = 0; i < kLatencyRounds; ++i) {
                const auto start = Clock::now();
                co_await hub->page();
                latencies.push_back(seconds_since(start));
            }
            hub_latency = median(latencies);
            // Clears what the warm-up and the latency rounds added, leaving only the next 20 pages
            // in the count.
            reset(db);
            for (int i = 0; i < kStatementPages; ++i) {
                co_await hub->page();
            }
            hub_statements = double(statements(db, runtime)) / kStatementPages;

            // 16 requests in flight until the time is up.
            std::atomic<long> pages = 0;
            // The spawned coroutines refer to these locals, so this coroutine must not finish
            // before the last of them has counted itself out.
            std::atomic<int> running = kConcurrent;
            const auto start = Clock::now();
            const auto end = start + std::chrono::duration<double>(seconds);
            // Used as a signal rather than a clock: its expiry is never reached, and cancelling it
            // ends the wait below.
            asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
            for (int i = 0; i < kConcurrent; ++i) {
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        // Checked before each page, so a page begun in time is finished and
                        // counted. The rate divides by the time actually elapsed, not by the
                        // requested seconds.
                        while (Clock::now() < end) {
                            if (!co_await hub->page()) {
                                failed = true;
                                // Leaves only the loop: the countdown below still runs, so one
                                // failure does not keep the others' end from being noticed.
                                break;
                            }
                            ++pages;
                        }
                        // The atomic decrement returns 0 to exactly one coroutine, the last to
                        // finish, whichever thread it runs on.
                        if (--running == 0) {
                            all_done.cancel();
                        }
                    },
                    asio::detached);
            }
            boost::system::error_code ec;
            // Cancellation arrives as an error; redirect_error stores it in ec instead of
            // throwing, and the code goes on to compute the rate.
            co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            hub_rate = double(pages) / seconds_since(start);
            pool->close();
            // Makes run() return on the threads serving the context, so that main can join them.
            io.stop();
        },
        asio::detached);
    std::vector<std::thread> threads;
    // Three threads here and main's own run() below make the four that serve the context.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    io.run();
    for (auto& t : threads) {
        t.join();
    }
    // A failed page during the load ends the program before the baseline, so no ratio is printed
    // from a broken run.
    if (failed) {
        return 1;
    }

    // The baseline: 16 threads, each with its own connection.
    double bare_latency = 0;
    {
        // Starts only after the hub's threads are joined, so the two sides do not compete. As with
        // the hub, one untimed page comes first.
        Baseline one(url);
        one.page();
        std::vector<double> latencies;
        for (int i = 0; i < kLatencyRounds; ++i) {
            const auto start = Clock::now();
            one.page();
            latencies.push_back(seconds_since(start));
        }
        bare_latency = median(latencies);
    }
    // Same procedure as for the hub: clear the counters, read 20 pages, then divide the calls by
    // 20.
    reset(db);
    {
        Baseline one(url);
        for (int i = 0; i < kStatementPages; ++i) {
            one.page();
        }
    }
    const double bare_statements = double(statements(db, runtime)) / kStatementPages;
    std::atomic<long> bare_pages = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int i = 0; i < kConcurrent; ++i) {
        workers.emplace_back([&] {
            Baseline mine(url);
            while (Clock::now() < end) {
                mine.page();
                ++bare_pages;
            }
        });
    }
    // Joining first means bare_pages is final when read and the elapsed time includes the last
    // pages still being read at the end.
    for (auto& w : workers) {
        w.join();
    }
    const double bare_rate = double(bare_pages) / seconds_since(start);

    fmt::print(
        "projects(first: 50) with every field and languages, {} projects, {} in flight "
        "for {:.0f} s\n",
        kProjects, kConcurrent, seconds);
    fmt::print("hub schema:         {:8.1f} pages/s  {:6.1f} statements/page  {:7.2f} ms/page\n",
               hub_rate, hub_statements, hub_latency * 1000);
    fmt::print("hand-written libpq: {:8.1f} pages/s  {:6.1f} statements/page  {:7.2f} ms/page\n",
               bare_rate, bare_statements, bare_latency * 1000);
    // Above 1 the hub serves more pages per second than the hand-written reads; 0.500 would mean
    // half as many.
    fmt::print("ratio hub / libpq:  {:8.3f} (pages/s)\n", hub_rate / bare_rate);
    return 0;
}
