// A page of 500 checks with their shown status, DAY uptime and last
// heartbeat: the hub's batch loaders beside the same statements written by
// hand over bare libpq, one page after another on one connection each.

#include "page.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fleet/checks/graphql/loaders.hpp"
#include "fleet/checks/store/heartbeats.hpp"
#include "runtime/runtime.hpp"
#include "support/migrated_database.hpp"

namespace bench_checks {

namespace {

namespace asio = boost::asio;
namespace loaders = hub::fleet::checks::graphql::loaders;
using pelko::testing::Login;
using Wall = std::chrono::steady_clock;

// Times one page of checks two ways over the same freshly seeded database and prints both medians,
// the SQL statements per page and the ratio. compare_page drives it: it seeds, reads the check ids
// back, runs hub_page in a coroutine on a one-worker runtime, and after that Bare::page on a
// blocking libpq connection. Both sides get the same ids and the same fixed instant, so they ask
// for the same rows. On each side an untimed page comes first, then the timed rounds, then a reset
// of the statement counters and twenty counted pages; that order keeps warm-up and timing out of
// the counts.
constexpr std::size_t kPageChecks = 500;
constexpr int kRounds = 60;
constexpr int kStatementPages = 20;

// 50 devices of ten checks each (one a group of two members), a day of
// buckets every ten minutes, five beats per check, and a window in force
// for one tag.
void seed(const hub::test_support::MigratedDatabase& db) {
    // Each device gets 3 x 3 = 9 plain checks and one group, so 50 devices make the 500 that
    // compare_page insists on. Beats go back five minutes, which may cross midnight, so the
    // partition for an hour ago is made too. The tallies reach 1430 minutes back, inside the 24
    // hours read. The closing analyze gives the planner statistics for the loaded rows.
    db.run_sql(Login::Owner, R"(
insert into devices.sites (id, name, subnet) values
    ('00000000-0000-7000-8000-000000000001', 'lab', '10.0.0.0/8');
insert into devices.devices (id, site_id, name, host, kind, os, created_at, updated_at)
select gen_random_uuid(), '00000000-0000-7000-8000-000000000001', 'device-' || lpad(i::text, 3, '0'),
       'host-' || i || '.lab', 'server', 'linux', now(), now()
from generate_series(1, 50) i;
insert into devices.ssh_settings (device_id, enabled, username, auth)
select id, true, 'admin', 'password' from devices.devices;
insert into devices.device_tags (device_id, tag)
select id, 'rack-' || (row_number() over (order by id) % 5) from devices.devices;
insert into checks.checks (id, device_id, type, name, status, config)
select gen_random_uuid(), d.id, t.type, t.type || '-' || n, t.status, '{"port": 22, "timeoutMs": 1000}'
from devices.devices d, generate_series(1, 3) n,
     (values ('tcp', 'up'), ('icmp', 'down'), ('tls', 'degraded')) t(type, status);
insert into checks.checks (id, device_id, type, name, status)
select gen_random_uuid(), id, 'group', 'all', 'up' from devices.devices;
update checks.checks m set parent_id = g.id, parent_type = 'group'
from checks.checks g where g.device_id = m.device_id and g.type = 'group' and m.name in ('tcp-1', 'icmp-1');
select checks.ensure_day_partition(now());
select checks.ensure_day_partition(now() - interval '1 hour');
insert into checks.heartbeats (check_id, at, status, response_time_ms, message)
select c.id, now() - b * interval '1 minute', 'up', 12, null
from checks.checks c, generate_series(1, 5) b where c.type <> 'group';
insert into checks.uptime_minute (check_id, bucket, up_count, down_count, degraded_count)
select c.id, date_trunc('minute', now()) - m * interval '10 minutes', 9, (m % 7 = 0)::int, 1
from checks.checks c, generate_series(0, 143) m where c.type <> 'group';
insert into maintenance.windows (id, name, kind, timezone, rule, active_manual)
values (gen_random_uuid(), 'rack 1', 'manual', 'UTC', '{"kind": "manual"}', true);
insert into maintenance.window_targets (window_id, target_type, target)
select id, 'tag', 'rack-1' from maintenance.windows;
analyze devices.devices, devices.device_tags, devices.ssh_settings, devices.rdp_settings,
    devices.vnc_settings, checks.checks, checks.heartbeats, checks.uptime_minute,
    maintenance.windows, maintenance.window_targets;
)");
}

// The instant as PostgreSQL reads it.
std::string iso(hub::fleet::checks::uptime::Instant at) {
    // Cut to microseconds, the finest step a PostgreSQL timestamp holds; the six-digit fraction
    // below relies on it.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(at);
    const auto day = std::chrono::floor<std::chrono::days>(micros);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss<std::chrono::microseconds> t(micros - day);
    // The explicit offset keeps the session's time zone out of the reading, as in 2024-03-05
    // 07:08:09.000123+00.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), t.hours().count(),
                       t.minutes().count(), t.seconds().count(), t.subseconds().count());
}

// A binary uuid (16 bytes) in its text form.
std::string uuid_text(const char* bytes) {
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // The cast matters where char is signed: byte 0xab would otherwise count as a negative
        // number.
        out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
        // Dashes after the 4th, 6th, 8th and 10th byte give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            out += '-';
        }
    }
    return out;
}

// The page's statements, as the loaders send them: the devices of the
// checks, the standings of those devices, every device, every window; the
// minute tallies of the day; the newest beat of each check.
struct Bare {
    // Owned by this object and closed in its destructor; copying is deleted because a copy would
    // close the same connection twice.
    PGconn* conn = nullptr;
    std::size_t bytes = 0;  // every value read, so that none goes untouched

    explicit Bare(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) {
            fmt::print(stderr, "bare connect failed: {}", PQerrorMessage(conn));
            std::exit(1);
        }
    }
    ~Bare() { PQfinish(conn); }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    // Results come in binary, as the hub's client asks for them.
    PGresult* run(const char* sql, std::vector<const char*> values = {}) {
        // No parameter types are given, so the server infers them: the text {a,b} becomes a uuid
        // array beside id = ANY($1). The call blocks until the answer is complete, so the pointers
        // in values need to live no longer than that. The caller owns the result and must PQclear
        // it.
        PGresult* r = PQexecParams(conn, sql, int(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            fmt::print(stderr, "bare query failed: {}\n", PQresultErrorMessage(r));
            std::exit(1);
        }
        for (int i = 0; i < PQntuples(r); ++i) {
            for (int j = 0; j < PQnfields(r); ++j) {
                // Adds the length, and one more if the first byte is not zero, which forces a read
                // of the value itself: a uuid starting with 01 adds 17. For an SQL null libpq
                // returns an empty string, so index 0 can still be read.
                bytes += std::size_t(PQgetlength(r, i, j)) + (PQgetvalue(r, i, j)[0] != 0);
            }
        }
        return r;
    }

    // Sends six statements one after another. ids is an array literal such as {a,b}; start and end
    // come from iso and bound the tallies. The first result supplies the device ids; the rows of
    // the others are read in run and dropped.
    void page(const std::string& ids, const std::string& start, const std::string& end) {
        PGresult* owners =
            run("SELECT id, device_id FROM checks.checks WHERE id = ANY($1)", {ids.c_str()});
        std::vector<std::string> seen;
        for (int i = 0; i < PQntuples(owners); ++i) {
            std::string d = uuid_text(PQgetvalue(owners, i, 1));
            // Ten seeded checks share a device, so 500 rows shrink to 50 ids, kept in order of
            // first appearance.
            if (std::find(seen.begin(), seen.end(), d) == seen.end()) {
                seen.push_back(std::move(d));
            }
        }
        PQclear(owners);
        std::string devices = "{";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            devices += (i ? "," : "") + seen[i];
        }
        devices += "}";
        PQclear(
            run("SELECT id, device_id, parent_id, type, paused, status FROM checks.checks WHERE "
                "device_id = ANY($1)",
                {devices.c_str()}));
        // Has no WHERE clause, so it reads the whole fleet, here 50 rows, whatever the page holds.
        PQclear(run(
            "SELECT d.id, d.site_id, d.name, d.host, d.ip, d.kind, d.os, d.maintenance, "
            "d.distribution, d.created_at, d.updated_at, s.enabled, s.port, s.username, s.auth, "
            "ARRAY(SELECT t.tag FROM devices.device_tags t WHERE t.device_id = d.id ORDER BY "
            "t.tag COLLATE \"C\") AS tags, r.enabled AS rdp_enabled, r.port AS rdp_port, "
            "r.username AS rdp_username, r.domain AS rdp_domain, r.security AS rdp_security, "
            "r.ignore_certificate AS rdp_ignore_certificate, r.resize_method AS "
            "rdp_resize_method, r.audio_out AS rdp_audio_out, r.microphone AS rdp_microphone, "
            "r.shared_drive AS rdp_shared_drive, v.enabled AS vnc_enabled, v.port AS vnc_port, "
            "v.username AS vnc_username, d.mac_address::text AS mac_address, d.metrics_source, "
            "d.session_limit, d.transfer_upload, d.transfer_download, d.transfer_copy, "
            "d.transfer_paste FROM devices.devices d JOIN devices.ssh_settings s ON s.device_id "
            "= d.id JOIN devices.rdp_settings r ON r.device_id = d.id JOIN devices.vnc_settings "
            "v ON v.device_id = d.id ORDER BY d.name COLLATE \"C\""));
        // Both arrays sort by the same two keys, so entry n of target_types belongs to entry n of
        // targets.
        PQclear(
            run("SELECT w.id, w.name, w.timezone, w.rule, w.active_manual, w.created_at, "
                "w.updated_at, ARRAY(SELECT t.target_type FROM maintenance.window_targets t WHERE "
                "t.window_id = w.id ORDER BY t.target_type, t.target COLLATE \"C\") AS "
                "target_types, ARRAY(SELECT t.target FROM maintenance.window_targets t WHERE "
                "t.window_id = w.id ORDER BY t.target_type, t.target COLLATE \"C\") AS targets "
                "FROM maintenance.windows w ORDER BY w.name COLLATE \"C\""));
        // The range takes in start and leaves out end. A check without buckets gets no row, so the
        // 50 groups are absent and 450 rows come back.
        PQclear(
            run("SELECT check_id, sum(up_count)::bigint, sum(down_count)::bigint, "
                "sum(degraded_count)::bigint FROM checks.uptime_minute WHERE check_id = ANY($1) "
                "AND bucket >= $2 AND bucket < $3 GROUP BY check_id",
                {ids.c_str(), start.c_str(), end.c_str()}));
        // The lateral query finds the newest beat for each id by itself; the cross join drops an
        // id that has none.
        PQclear(
            run("SELECT c.id, h.at, h.status, h.response_time_ms, h.message FROM "
                "unnest($1::uuid[]) AS c(id) CROSS JOIN LATERAL ( SELECT at, status, "
                "response_time_ms, message FROM checks.heartbeats WHERE check_id = c.id ORDER BY "
                "at DESC LIMIT 1) h",
                {ids.c_str()}));
    }
};

struct Answered {
    std::size_t statuses = 0;
    std::size_t uptimes = 0;
    std::size_t beats = 0;
};

// The same page through the loaders' batch bodies, the three batches one
// after another (the engine's 10 ms batching window is left out).
asio::awaitable<std::optional<Answered>> hub_page(pg::Pool pool,
                                                  hub::fleet::checks::uptime::Instant now,
                                                  std::vector<hub::ids::CheckId> ids) {
    // Built while ids is still whole, since the last loader call below moves it away.
    std::vector<loaders::UptimeKey> keys;
    for (const hub::ids::CheckId& id : ids) {
        keys.push_back({id, loaders::UptimeWindow::Day});
    }
    auto statuses = co_await loaders::load_statuses(pool, now, ids);
    auto uptimes = co_await loaders::load_uptimes(pool, now, std::move(keys));
    auto beats = co_await hub::fleet::checks::store::heartbeats::latest(pool, std::move(ids));
    if (!statuses || !uptimes || !beats) {
        fmt::print(stderr, "hub page failed\n");
        co_return std::nullopt;
    }
    co_return Answered{statuses->size(), uptimes->size(), beats->size()};
}

// Takes its own copy to sort. For 60 values it returns index 30, the upper of the two middle ones,
// without averaging. v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long statements(const hub::test_support::MigratedDatabase& db, const std::string& runtime) {
    // Counts calls by the runtime role alone, so the superuser's own reset and this query stay
    // out. With no rows the sum is null, and coalesce turns it into a 0 that stol can parse.
    return std::stol(db.query_text(
        Login::Superuser,
        "select coalesce(sum(calls), 0) from pg_stat_statements where dbid = (select oid from "
        "pg_database where datname = current_database()) and userid = (select oid from pg_roles "
        "where rolname = '" +
            runtime + "')"));
}

void reset(const hub::test_support::MigratedDatabase& db) {
    // The zeros mean no filter on user or query; with the database id given, counters of other
    // databases stay as they are.
    db.run_sql(Login::Superuser,
               "select pg_stat_statements_reset(0, (select oid from pg_database where datname = "
               "current_database()), 0)");
}

}  // namespace

bool compare_page() {
    hub::test_support::MigratedDatabase db;
    seed(db);
    db.database().count_statements();
    const std::string runtime = db.query_text(Login::Runtime, "select current_user");
    // One text serves both sides: it is split into ids for the hub and wrapped in braces as an
    // array for libpq.
    const std::string text = db.query_text(
        Login::Owner, "select string_agg(id::text, ',' order by id) from checks.checks");
    std::vector<hub::ids::CheckId> ids;
    for (std::size_t from = 0; from < text.size();) {
        // After the last id find returns npos, which min cuts to the end of the text; from then
        // lands one past the end and the loop stops. With 36-character ids the first comma is at
        // 36 and the next id starts at 37.
        const std::size_t comma = std::min(text.find(',', from), text.size());
        ids.push_back(hub::ids::CheckId::parse(text.substr(from, comma - from)).value());
        from = comma + 1;
    }
    if (ids.size() != kPageChecks) {
        fmt::print(stderr, "seeded {} checks, not {}\n", ids.size(), kPageChecks);
        return false;
    }
    // Taken once, so the DAY window does not slide between rounds or between the two sides.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

    double hub_ms = 0;
    double hub_statements = 0;
    bool ok = true;
    Answered answered;
    runtime::Runtime rt({.workers = 1});
    // The lambda is called at once and its coroutine goes to block_on. The closure is a temporary
    // that lives until the whole statement ends, so its references hold while the coroutine runs.
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        if (!pool) {
            ok = false;
            co_return;
        }
        auto first = co_await hub_page(*pool, now, ids);  // warms the pool
        ok = first.has_value();
        if (first) {
            answered = *first;
        }
        std::vector<double> times;
        // Testing ok here stops the rounds at the first failed page; the times gathered so far are
        // then not used.
        for (int i = 0; ok && i < kRounds; ++i) {
            const auto started = Wall::now();
            auto again = co_await hub_page(*pool, now, ids);
            ok = again.has_value();
            times.push_back(
                std::chrono::duration<double, std::milli>(Wall::now() - started).count());
        }
        if (ok) {
            hub_ms = median(times);
        }
        // Clears the calls of the warm-up and the timed rounds before the counted pages.
        reset(db);
        for (int i = 0; ok && i < kStatementPages; ++i) {
            auto counted = co_await hub_page(*pool, now, ids);
            ok = counted.has_value();
        }
        hub_statements = double(statements(db, runtime)) / kStatementPages;
        pool->close();
    }());
    if (!ok) {
        fmt::print(stderr, "the hub's page did not answer every check\n");
        return false;
    }

    std::string array = "{" + text + "}";
    const std::string start = iso(now - std::chrono::hours(24));
    const std::string end = iso(now);
    // Opened after the hub's work is over, so the two sides do not compete for the server.
    Bare bare(db.runtime_url());
    bare.page(array, start, end);
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto started = Wall::now();
        bare.page(array, start, end);
        times.push_back(std::chrono::duration<double, std::milli>(Wall::now() - started).count());
    }
    const double bare_ms = median(times);
    reset(db);
    for (int i = 0; i < kStatementPages; ++i) {
        bare.page(array, start, end);
    }
    // Six statements a page over twenty pages make 120 calls, or 6.0 per page.
    const double bare_statements = double(statements(db, runtime)) / kStatementPages;

    fmt::print("a page of {} checks (status, DAY uptime, last heartbeat), median of {}\n",
               kPageChecks, kRounds);
    fmt::print("answered: {} statuses, {} uptimes, {} last heartbeats (groups have no beats)\n",
               answered.statuses, answered.uptimes, answered.beats);
    fmt::print("hub loaders:        {:7.2f} ms/page  {:4.1f} statements/page\n", hub_ms,
               hub_statements);
    fmt::print("hand-written libpq: {:7.2f} ms/page  {:4.1f} statements/page\n", bare_ms,
               bare_statements);
    // Above 1 the hub is slower: 3 ms against 2 ms prints 1.500. The limit is shown for the reader
    // and does not change the return value.
    fmt::print("ratio hub / libpq:  {:7.3f} (limit 1.5)\n", hub_ms / bare_ms);
    return true;
}

}  // namespace bench_checks
