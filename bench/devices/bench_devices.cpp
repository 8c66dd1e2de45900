// A page of the device list with every field the device object has, through
// the hub's own schema, beside hand-written SQL of the same reads (the page,
// its count, one `= ANY($1)` statement per loader source) over bare libpq, on
// the cluster that scripts/test-db runs; a fleet of 500 and one of 5,000, so
// that the page's cost is seen to follow the page, not the fleet:
//   scripts/test-db run build/<you>/bench/devices/bench_devices [seconds]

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
#include "fleet/devices/store.hpp"
#include "graphql/execution.hpp"
#include "pg/plans.hpp"
#include "schema/schema.hpp"
#include "support/migrated_database.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using pelko::testing::Login;

// Compares a full GraphQL page of devices with hand-written SQL for the same reads, then checks
// how a pool that knew an empty fleet copes with a bulk load. measure runs once per fleet size on
// a database of its own: the hub goes first on an io_context, then Baseline on plain threads, and
// each side yields a median latency, statements per page and pages per second under load.
// after_bulk_load then sets a pool that read the empty tables against one opened after the load.
// Latency rounds, counted pages and the load run follow one another, with the statement counters
// reset just before the counted pages.
constexpr int kFleets[] = {500, 5000};
constexpr int kPageSize = 100;
// Shared by both sides: the hub's requests in flight and its pool size, and the baseline's threads
// with one connection apiece.
constexpr int kConcurrent = 16;
constexpr int kLatencyRounds = 30;
constexpr int kStatementPages = 20;

// The page size stands in the text as first: 100 and must agree with kPageSize, which sets the
// baseline's LIMIT. A field added here may bring in a source that Baseline then has to read too,
// or the two sides stop doing the same work.
const std::string kPage =
    "{ devices(first: 100) { totalCount pageInfo { hasNextPage endCursor } edges { cursor node { "
    "id name host ip kind os distribution tags maintenance status uptime(window: DAY) site { id "
    "name subnet wakeRelay { id name } } ssh { enabled port username auth credentialStored } rdp "
    "{ enabled port username domain security ignoreCertificate resizeMethod audioOut microphone "
    "sharedDrive credentialStored } vnc { enabled port username credentialStored } macAddress "
    "metricsSource sessionLimit transfer { upload download copy paste } accessWarnings createdAt "
    "updatedAt readings { at cpuPercent memoryPercent diskPercent diskMount otherDrives "
    "vramPercent vramGpu { index name vendor hasVram } } gpus { index name vendor hasVram } "
    "metricsStale webInterfaces { id deviceId label url openIn pinnedFingerprintSha256 pinnedAt } "
    "webInterfaceSuggestions { checkId url label } } } } }";

// `count` devices on one site, half reached by name, each with three checks;
// the first check of each device has a day of minute buckets. Each device's
// agent pushed a moment ago: four fresh series, a GPU, two drives, an
// interface and an HTTP check whose URL is offered. Without `analyze` the
// tables keep the statistics they had before.
void seed(const hub::test_support::MigratedDatabase& db, int count, bool analyze = true) {
    // Odd devices get an address, even ones a name and a null ip: number 251 becomes 10.0.1.2. The
    // day of buckets is 1440 rows per device, so 5,000 devices make 7.2 million. The http checks
    // are added after the buckets and have none. Doubled braces are for fmt, which turns '{{/}}'
    // into the array literal '{/}'.
    db.run_sql(Login::Owner, fmt::format(R"(
insert into devices.sites (id, name, subnet) values
    ('00000000-0000-7000-8000-000000000001', 'lab', '10.0.0.0/8');
insert into devices.devices (id, site_id, name, host, ip, kind, os, created_at, updated_at)
select ('00000000-0000-7000-8001-' || lpad(to_hex(i), 12, '0'))::uuid,
       '00000000-0000-7000-8000-000000000001', 'device-' || lpad(i::text, 4, '0'),
       case when i % 2 = 0 then 'host-' || i || '.lab' else '10.0.' || (i / 250) || '.' || (i % 250 + 1) end,
       case when i % 2 = 0 then null else ('10.0.' || (i / 250) || '.' || (i % 250 + 1))::inet end,
       'server', 'linux', now(), now()
from generate_series(1, {}) i;
insert into devices.ssh_settings (device_id, enabled, username, auth)
select id, true, 'admin', 'password' from devices.devices;
insert into devices.device_tags (device_id, tag)
select id, 'rack-' || (row_number() over (order by id) % 10) from devices.devices;
update devices.sites set wake_relay_device_id = (select id from devices.devices order by id limit 1);
insert into checks.checks (id, device_id, type, name, status, resolved_ip, last_beat_at)
select gen_random_uuid(), d.id, t.type, t.type || '-check', 'up', '192.0.2.1', now()
from devices.devices d, (values ('icmp'), ('tcp'), ('tls')) t(type);
insert into checks.uptime_minute (check_id, bucket, up_count, down_count, degraded_count)
select c.id, date_trunc('minute', now()) - m * interval '1 minute', 1, (m % 50 = 0)::int, 0
from checks.checks c, generate_series(0, 1439) m where c.type = 'icmp';
insert into checks.checks (id, device_id, type, name, status, config)
select gen_random_uuid(), id, 'http', 'web', 'up', jsonb_build_object('url', 'https://' || name || '.lab/')
from devices.devices;
update devices.devices set metrics_source = 'agent';
insert into metrics.agents (device_id, token_sha256, expires_at, last_batch_at)
select id, sha256(id::text::bytea), now() + interval '30 days', now() from devices.devices;
insert into metrics.gpus (device_id, index, name, vendor, has_vram)
select id, 0, 'RTX 4000', 'nvidia', true from devices.devices;
insert into metrics.drives (device_id, name, kind, size_bytes, mounts, found_at)
select id, d.name, 'ssd', 500000000000, d.mounts, now()
from devices.devices, (values ('sda', '{{/}}'::text[]), ('sdb', '{{/data}}'::text[])) d(name, mounts);
insert into metrics.series (id, device_id, kind, label, gpu_index, created_at)
select gen_random_uuid(), d.id, k.kind, k.label, k.gpu, now()
from devices.devices d, (values ('cpu_percent', '', null::int), ('memory_percent', '', null),
                                ('disk_percent', '/', null), ('vram_percent', '0', 0)) k(kind, label, gpu);
select metrics.ensure_day_partition(now());
insert into metrics.samples (series_id, at, value) select id, now(), 42 from metrics.series;
insert into web_interfaces.interfaces (id, device_id, label, url, open_in, created_at)
select gen_random_uuid(), id, 'admin', 'https://' || name || '.lab:8443/', 'pelko_tab', now()
from devices.devices;
)",
                                         count));
    // Runs after all rows are in, so the planner's statistics match the loaded fleet;
    // after_bulk_load passes false to keep those of the empty tables.
    if (analyze) {
        db.run_sql(Login::Superuser, "analyze");
    }
}

// The same reads written by hand: one statement for each source the page's
// loaders read, each with the page's ids as one array.
struct Baseline {
    // Closed by the destructor. A libpq connection must not be used by two threads at once, so
    // each worker in measure builds its own Baseline.
    PGconn* conn = nullptr;

    explicit Baseline(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) {
            fmt::print(stderr, "bare connect failed: {}", PQerrorMessage(conn));
            std::exit(1);
        }
    }
    ~Baseline() { PQfinish(conn); }

    PGresult* run(const char* sql, int n = 0, const char* const* values = nullptr) {
        // The final 0 asks for text results, which lets page and standing paste ids straight into
        // array literals. The caller must PQclear what it gets.
        PGresult* r = PQexecParams(conn, sql, n, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            fmt::print(stderr, "bare query failed: {}\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        return r;
    }

    // One page: the devices, their count, then each source once.
    void page() {
        // Built once, on the first call; C++ makes that initialisation safe when sixteen threads
        // arrive together. The LIMIT is 101, one row more than a page, since the extra row tells
        // whether a next page exists.
        static const std::string kPageSql =
            "SELECT d.id, d.site_id, d.name, d.host, d.ip, d.kind, d.os, d.maintenance, "
            "d.distribution, d.created_at, d.updated_at, s.enabled, s.port, s.username, s.auth, "
            "ARRAY(SELECT t.tag FROM devices.device_tags t WHERE t.device_id = d.id ORDER BY "
            "t.tag COLLATE \"C\") AS tags, r.enabled, r.port, r.username, r.domain, r.security, "
            "r.ignore_certificate, r.resize_method, r.audio_out, r.microphone, r.shared_drive, "
            "v.enabled, v.port, v.username, d.mac_address::text, d.metrics_source, "
            "d.session_limit, d.transfer_upload, d.transfer_download, d.transfer_copy, "
            "d.transfer_paste FROM devices.devices d JOIN devices.ssh_settings s ON s.device_id "
            "= d.id JOIN devices.rdp_settings r ON r.device_id = d.id JOIN devices.vnc_settings "
            "v ON v.device_id = d.id ORDER BY d.name COLLATE \"C\" LIMIT " +
            std::to_string(kPageSize + 1);
        PGresult* page = run(kPageSql.c_str());
        std::string ids = "{";
        std::string site;
        // Stops at 100 even when the 101st row came, so the later statements ask for the page's
        // own devices. A fleet smaller than a page is handled by the row count.
        for (int i = 0; i < std::min(PQntuples(page), kPageSize); ++i) {
            ids += (i ? "," : "") + std::string(PQgetvalue(page, i, 0));
            // Overwritten by each row: the seed puts all devices on one site, so the last value
            // stands for the page.
            site = PQgetvalue(page, i, 1);
        }
        ids += "}";
        PQclear(page);
        const std::string sites = "{" + site + "}";
        // These arrays hold pointers into ids and sites, so neither string may change until the
        // last statement that uses them.
        const char* one[] = {ids.c_str()};
        const char* site_ids[] = {sites.c_str()};
        PQclear(run("SELECT count(*) FROM devices.devices"));
        PQclear(
            run("SELECT id, name, subnet, wake_relay_device_id FROM devices.sites WHERE id = "
                "ANY($1)",
                1, site_ids));
        // Finds the name of the wake relay, which need not be among the page's devices.
        PQclear(
            run("SELECT d.id, d.name FROM devices.devices d WHERE d.id = ANY(SELECT "
                "wake_relay_device_id FROM devices.sites WHERE id = ANY($1))",
                1, site_ids));
        PQclear(
            run("SELECT id, device_id, parent_id, type, paused, status FROM checks.checks "
                "WHERE device_id = ANY($1)",
                1, one));
        PQclear(
            run("SELECT d.id, d.maintenance, ARRAY(SELECT t.tag FROM devices.device_tags t "
                "WHERE t.device_id = d.id) FROM devices.devices d WHERE d.id = ANY($1)",
                1, one));
        PQclear(run("SELECT w.id, w.timezone, w.rule, w.active_manual FROM maintenance.windows w"));
        // Sums over all of a device's checks at once, so a device gives one row. The range takes
        // in the bucket a day ago and leaves out now, and groups are kept out by type.
        PQclear(
            run("SELECT c.device_id, sum(u.up_count)::bigint, sum(u.down_count)::bigint, "
                "sum(u.degraded_count)::bigint FROM checks.uptime_minute u JOIN checks.checks "
                "c ON c.id = u.check_id WHERE c.device_id = ANY($1) AND c.type <> 'group' AND "
                "u.bucket >= now() - interval '1 day' AND u.bucket < now() GROUP BY "
                "c.device_id",
                1, one));
        // DISTINCT ON keeps the first row of each device in the sort order: the address of the
        // check with the latest beat, with the id to settle a tie.
        PQclear(
            run("SELECT DISTINCT ON (device_id) device_id, resolved_ip FROM checks.checks "
                "WHERE device_id = ANY($1) AND type IN ('icmp', 'tcp', 'tls') AND resolved_ip "
                "IS NOT NULL AND last_beat_at IS NOT NULL ORDER BY device_id, last_beat_at "
                "DESC, id",
                1, one));
        standing(one);
        // One statement for each kind of credential, SSH, RDP and VNC, so three in all. With the
        // nine above and the eight in standing a page costs twenty statements.
        for (const char* kinds : {"{ssh_password,ssh_private_key,ssh_passphrase}", "{rdp_password}",
                                  "{vnc_password}"}) {
            const char* two[] = {ids.c_str(), kinds};
            PQclear(
                run("SELECT DISTINCT device_id FROM credentials.secrets WHERE device_id = "
                    "ANY($1) AND kind = ANY($2)",
                    2, two));
        }
    }

    // The metrics and web interface reads of the page, as the hub makes them:
    // readings (latest samples, then the drives of the devices that have
    // some), GPUs, agents, interfaces, and the suggestions' check URLs,
    // dismissals and interfaces.
    void standing(const char* const* one) {
        // The left join keeps series that have no GPU. The lateral query takes the newest sample
        // of the last 120 seconds, and a series without one drops out. A vram series counts only
        // if its GPU has memory of its own to report.
        PGresult* latest = run(
            "SELECT s.device_id, s.kind, s.label, l.at, l.value, g.index AS gpu_index, g.name AS "
            "gpu_name, g.vendor AS gpu_vendor, g.has_vram AS gpu_has_vram FROM metrics.series s "
            "LEFT JOIN metrics.gpus g ON g.device_id = s.device_id AND g.index = s.gpu_index "
            "CROSS JOIN LATERAL ( SELECT at, value FROM metrics.samples WHERE series_id = s.id "
            "AND at >= now() - interval '120 seconds' AND at <= now() ORDER BY at DESC LIMIT 1) "
            "l WHERE s.device_id = ANY($1) AND s.kind = ANY('{cpu_percent,memory_percent,"
            "disk_percent,vram_percent}') AND (s.kind <> 'vram_percent' OR g.has_vram)",
            1, one);
        std::string summarised = "{";
        for (int i = 0; i < PQntuples(latest); ++i) {
            // A device appears once per series, so up to four times here; ANY gives the same rows
            // for repeated ids. With no samples the text is {} and the drives statement finds
            // nothing.
            summarised += (i ? "," : "") + std::string(PQgetvalue(latest, i, 0));
        }
        summarised += "}";
        PQclear(latest);
        const char* with_readings[] = {summarised.c_str()};
        PQclear(
            run("SELECT device_id, name, kind, size_bytes, mounts FROM metrics.drives WHERE "
                "device_id = ANY($1) ORDER BY device_id, name COLLATE \"C\"",
                1, with_readings));
        PQclear(
            run("SELECT device_id, index, name, vendor, has_vram FROM metrics.gpus WHERE "
                "device_id = ANY($1) ORDER BY device_id, index",
                1, one));
        // Works the other way round from the rest: it returns the ids that have no agent with a
        // batch and no stale mark, including devices with no agent at all.
        PQclear(
            run("SELECT d FROM unnest($1::uuid[]) AS d WHERE NOT EXISTS ( SELECT 1 FROM "
                "metrics.agents a WHERE a.device_id = d AND a.last_batch_at IS NOT NULL AND "
                "a.stale_at IS NULL)",
                1, one));
        // Kept in a variable because it is sent twice, here for the interface list and at the end
        // for the suggestions. The left join keeps interfaces that have no pin.
        const char* interfaces =
            "SELECT i.id, i.device_id, i.label, i.url, i.open_in, p.fingerprint_sha256, "
            "p.accepted_at FROM web_interfaces.interfaces i LEFT JOIN web_interfaces.pins p ON "
            "p.interface_id = i.id WHERE i.device_id = ANY($1) ORDER BY i.device_id, "
            "i.created_at, i.id";
        PQclear(run(interfaces, 1, one));
        PGresult* urls =
            run("SELECT device_id, id, config ->> 'url' FROM checks.checks WHERE device_id = "
                "ANY($1) AND type = 'http' AND config ->> 'url' IS NOT NULL ORDER BY device_id, "
                "name COLLATE \"C\", id",
                1, one);
        // Column 1 is the check id. The dismissals are looked up by check and not by device, so
        // the ids must be gathered from this result first.
        std::string checks = "{";
        for (int i = 0; i < PQntuples(urls); ++i) {
            checks += (i ? "," : "") + std::string(PQgetvalue(urls, i, 1));
        }
        checks += "}";
        PQclear(urls);
        const char* check_ids[] = {checks.c_str()};
        PQclear(run("SELECT check_id FROM web_interfaces.dismissed WHERE check_id = ANY($1)", 1,
                    check_ids));
        PQclear(run(interfaces, 1, one));
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy and takes index 15 of 30 rounds, the upper of the two middle values. v must
// hold at least one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Holds the schema and one identity and runs the page query in process, with no HTTP in between.
// page is const and starts from a new request each time, so the sixteen coroutines of measure can
// share one Hub.
class Hub {
  public:
    explicit Hub(pg::Pool pool) {
        hub::schema::Dependencies deps;
        deps.config = std::make_shared<const hub::config::Config>();
        deps.pool = pool;
        deps.clock = hub::clock::system_clock();
        schema_ = hub::schema::build_schema(std::move(deps));
        identity_.operator_name = "bench";
        // The latest instant there is, so the identity cannot expire in a long run.
        identity_.expires_at = hub::clock::Instant::max();
    }

    // One page; false when the answer holds errors.
    asio::awaitable<bool> page() const {
        graphql::Request request;
        request.query = kPage;
        request.introspection = graphql::Introspection::Disabled;
        graphql::Request attached =
            hub::fleet::access::identity::Identity::attach(identity_, std::move(request));
        graphql::Response answer = co_await graphql::execute(schema_, std::move(attached));
        // GraphQL can answer with data and errors together; any error fails the page, so a partly
        // filled answer is not counted as work done.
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

// The whole device list, as the checks, metrics and VPN rounds read it.
asio::awaitable<bool> listed(pg::Pool pool) {
    // Reads with no page limit, so its cost grows with the fleet. The rows are dropped and only
    // success is passed on.
    auto all = co_await hub::fleet::devices::list(std::move(pool));
    co_return all.has_value();
}

long statements(const hub::test_support::MigratedDatabase& db, const std::string& runtime) {
    // The role filter keeps out the superuser's reset and this query itself. coalesce gives 0 when
    // nothing was counted, as stol needs a number.
    return std::stol(db.query_text(
        Login::Superuser,
        "select coalesce(sum(calls), 0) from pg_stat_statements where dbid = (select oid from "
        "pg_database where datname = current_database()) and userid = (select oid from pg_roles "
        "where rolname = '" +
            runtime + "')"));
}

void reset(const hub::test_support::MigratedDatabase& db) {
    db.run_sql(Login::Superuser,
               "select pg_stat_statements_reset(0, (select oid from pg_database where datname = "
               "current_database()), 0)");
}

// Both sides over a fresh database of `devices` devices; false when a hub
// page failed.
bool measure(int devices, double seconds) {
    // A new database for each fleet size, so rows and statistics of the smaller fleet cannot
    // affect the larger one.
    hub::test_support::MigratedDatabase db;
    seed(db, devices);
    db.database().count_statements();
    const std::string runtime = db.query_text(Login::Runtime, "select current_user");
    const std::string url = db.runtime_url();

    // The hub: its schema on one io_context served by four threads, with a
    // pool as large as the baseline's connections.
    asio::io_context io(4);
    // Filled inside the coroutine, as the pool exists only there. It is declared after io and so
    // destroyed before it, while the context its pool was opened on is still alive.
    std::unique_ptr<Hub> hub;
    double hub_rate = 0;
    double hub_latency = 0;
    double hub_statements = 0;
    // Atomic because the request coroutines may run on any of the four threads.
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
            // An untimed first page, which also stops the process at once if the query does not
            // work.
            if (!co_await hub->page()) {
                std::exit(1);
            }
            std::vector<double> latencies;
            for (int i = 0; i < kLatencyRounds; ++i) {
                const auto start = Clock::now();
                co_await hub->page();
                latencies.push_back(seconds_since(start));
            }
            hub_latency = median(latencies);
            // Drops the calls of the warm-up and latency rounds; nothing else is in flight at this
            // point, so the next twenty pages are all that is counted.
            reset(db);
            for (int i = 0; i < kStatementPages; ++i) {
                co_await hub->page();
            }
            hub_statements = double(statements(db, runtime)) / kStatementPages;

            // 16 requests in flight until the time is up.
            std::atomic<long> pages = 0;
            // Counts the request loops still going, down from 16 to 0.
            std::atomic<int> running = kConcurrent;
            const auto start = Clock::now();
            const auto end = start + std::chrono::duration<double>(seconds);
            // Set to a time that does not come, so it serves as a signal: its cancellation by the
            // last loop ends the wait below.
            asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
            for (int i = 0; i < kConcurrent; ++i) {
                // The loops hold references to pages, running, end and the timer in the outer
                // coroutine's frame, which stays alive because that coroutine waits for them.
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        // The time is checked between pages, so one begun just before the end
                        // still finishes and counts.
                        while (Clock::now() < end) {
                            if (!co_await hub->page()) {
                                // Leaving with break and not co_return still reaches the countdown
                                // below; without that the outer coroutine would wait for a loop
                                // that is gone.
                                failed = true;
                                break;
                            }
                            ++pages;
                        }
                        if (--running == 0) {
                            all_done.cancel();
                        }
                    },
                    asio::detached);
            }
            boost::system::error_code ec;
            // A cancelled timer reports an error; redirecting it into ec keeps it from being
            // thrown.
            co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Divides by the time really taken, which includes the pages that ran past the end.
            hub_rate = double(pages) / seconds_since(start);
            pool->close();
            // Makes io.run return on all threads even if some work is left, so the joins below can
            // finish.
            io.stop();
        },
        asio::detached);
    std::vector<std::thread> threads;
    // Three threads and the calling one, which enters io.run below, make the four.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    io.run();
    for (auto& t : threads) {
        t.join();
    }
    // Read after the joins, when no loop can still set it. A failure here skips the baseline, as
    // its rate would have nothing to stand against.
    if (failed) {
        return false;
    }

    // The baseline: 16 threads, each with its own connection.
    double bare_latency = 0;
    {
        Baseline one(url);
        // Untimed, like the hub's first page, so connecting and cold caches stay out of the
        // latency.
        one.page();
        std::vector<double> latencies;
        for (int i = 0; i < kLatencyRounds; ++i) {
            const auto start = Clock::now();
            one.page();
            latencies.push_back(seconds_since(start));
        }
        bare_latency = median(latencies);
    }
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
        // Opens its connection in the thread that uses it and closes it when the loop ends.
        workers.emplace_back([&] {
            Baseline mine(url);
            while (Clock::now() < end) {
                mine.page();
                ++bare_pages;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Taken after the joins, so pages that ran over the end are matched by the time they took.
    const double bare_rate = double(bare_pages) / seconds_since(start);

    fmt::print("devices(first: {}) with every field, {} devices, {} in flight for {:.0f} s\n",
               kPageSize, devices, kConcurrent, seconds);
    fmt::print("hub schema:         {:8.1f} pages/s  {:6.1f} statements/page  {:7.2f} ms/page\n",
               hub_rate, hub_statements, hub_latency * 1000);
    fmt::print("hand-written libpq: {:8.1f} pages/s  {:6.1f} statements/page  {:7.2f} ms/page\n",
               bare_rate, bare_statements, bare_latency * 1000);
    // A ratio of rates, so higher is better for the hub: 400 against 500 pages/s prints 0.800.
    fmt::print("ratio hub / libpq:  {:8.3f} (pages/s)\n", hub_rate / bare_rate);
    return true;
}

// A pool that read the page and the whole device list while the fleet was
// empty (its tables analyzed so), then the fleet bulk-loaded without ANALYZE
// (autovacuum off for the tables, so nothing replans behind the bench's
// back), beside a fresh pool: a plan kept from the empty tables would show
// here. A pool keeps a statement's plans for a while (the statement cache's
// age), so the reads begin once that has passed since the empty fleet's.
// Taking turns.
bool after_bulk_load(int devices) {
    hub::test_support::MigratedDatabase db;
    // Goes through the ordinary tables this login owns, partitions that exist by now among them,
    // and builds one ALTER for each. It has to come before the load, or a background analyze could
    // refresh the statistics midway.
    db.run_sql(Login::Owner, R"(
do $$ declare t record; begin
    for t in select c.oid::regclass as name from pg_class c
             where c.relkind = 'r' and c.relowner = current_user::regrole loop
        execute format('alter table %s set (autovacuum_enabled = false)', t.name);
    end loop;
end $$;
)");
    // Run while the tables are empty, so the statistics record them as empty until someone
    // analyzes again.
    db.run_sql(Login::Superuser, "analyze");
    const std::string url = db.runtime_url();
    asio::io_context io(4);
    // A plain bool is enough here, as a single thread runs this io_context.
    bool ok = true;
    std::vector<double> kept_page, fresh_page, kept_list, fresh_list;
    double loaded_after = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            pg::PoolSettings settings;
            settings.max_connections = 4;
            auto kept_pool = co_await pg::Pool::connect(io.get_executor(), url, settings);
            if (!kept_pool) {
                ok = false;
                co_return;
            }
            Hub kept(*kept_pool);
            for (int i = 0; i < kLatencyRounds; ++i) {
                // Both reads are awaited before ok is worked out; written inside the && a failed
                // page would skip the list.
                const bool paged = co_await kept.page();
                const bool all = co_await listed(*kept_pool);
                ok = ok && paged && all;
            }
            // The moment of the last read on the empty fleet; both the load time and the plans'
            // age are measured from it.
            const auto planned = Clock::now();
            // Passes false, so the planner still believes the tables are empty. The call blocks
            // this thread, which is harmless because nothing else runs on it.
            seed(db, devices, false);
            loaded_after = seconds_since(planned);
            asio::steady_timer aged(co_await asio::this_coro::executor);
            // Counted from the last empty read and not from the end of the load. If loading took
            // longer than plan_age, this time is already past and the wait ends at once.
            aged.expires_at(planned + pg::plan_age);
            co_await aged.async_wait(asio::use_awaitable);
            // Opened after the load and the wait, so this pool holds nothing from the empty fleet.
            auto fresh_pool = co_await pg::Pool::connect(io.get_executor(), url, settings);
            if (!fresh_pool) {
                ok = false;
                co_return;
            }
            Hub fresh(*fresh_pool);
            for (int i = 0; i < kLatencyRounds; ++i) {
                // The two pools take turns within each round, so a drift in the machine's speed
                // falls on both alike. The address of the current one picks the list its time goes
                // to.
                for (Hub* on : {&kept, &fresh}) {
                    const auto start = Clock::now();
                    const bool paged = co_await on->page();
                    (on == &kept ? kept_page : fresh_page).push_back(seconds_since(start));
                    ok = ok && paged;
                }
                for (pg::Pool* on : {&*kept_pool, &*fresh_pool}) {
                    const auto start = Clock::now();
                    const bool all = co_await listed(*on);
                    (on == &*kept_pool ? kept_list : fresh_list).push_back(seconds_since(start));
                    ok = ok && all;
                }
            }
            kept_pool->close();
            fresh_pool->close();
        },
        asio::detached);
    // No stop is needed here: run returns once the coroutine has ended and no work is left.
    io.run();
    if (!ok) {
        fmt::print(stderr, "a read after the bulk load failed\n");
        return false;
    }
    fmt::print(
        "read on an empty fleet, then {} devices loaded without ANALYZE (in {:.1f} s; plans are "
        "made afresh at {} s); that pool against a fresh one\n",
        devices, loaded_after, pg::plan_age.count());
    // Near 1 the older pool has lost nothing; a plan still made for empty tables would push it up.
    // 12 ms against 10 ms prints 1.20. The goal is printed and does not affect the result.
    fmt::print(
        "devices(first: {}): {:7.2f} ms against {:7.2f} ms fresh, ratio {:.2f} (goal at most 2)\n",
        kPageSize, median(kept_page) * 1000, median(fresh_page) * 1000,
        median(kept_page) / median(fresh_page));
    fmt::print(
        "whole device list:   {:7.2f} ms against {:7.2f} ms fresh, ratio {:.2f} (goal at most 2)\n",
        median(kept_list) * 1000, median(fresh_list) * 1000,
        median(kept_list) / median(fresh_list));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // The smaller fleet goes first, and a failed hub page ends the program with status 1 before
    // the next one is seeded.
    for (const int devices : kFleets) {
        if (!measure(devices, seconds)) {
            return 1;
        }
    }
    // Uses the larger fleet, 5,000, where a plan that suits empty tables would cost the most.
    return after_bulk_load(kFleets[1]) ? 0 : 1;
}
