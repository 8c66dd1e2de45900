// The check scheduler under load: 10,000 checks at 600 s against a stand-in
// probe that answers at once, each recorded through the real heartbeat
// transaction. Passes run back to back on a simulated second each, so two
// intervals take minutes instead of twenty. First, a 500-check page of
// status, uptime and last heartbeat through the hub beside bare libpq. On
// the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/checks/bench_checks [checks | page]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/checks/scheduler/tick.hpp"
#include "fleet/checks/store/attempts.hpp"
#include "fleet/devices/store.hpp"
#include "page.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/migrated_database.hpp"

// GCC 12 mistakes the coroutine frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace checks = hub::fleet::checks;
namespace sched = hub::fleet::checks::scheduler;
using pelko::testing::Login;
using Wall = std::chrono::steady_clock;

constexpr int kInterval = 600;

// The largest beat instant minus the due time the due read gave, in
// microseconds.
std::atomic<std::int64_t> largest_lateness{0};

// Records a pass at once, as a probe that answers in no time would.
asio::awaitable<sched::attempt::Finished> stand_in(
    std::shared_ptr<const sched::attempt::Context> context, sched::Due due, sched::Instant at) {
    sched::attempt::Finished finished{due.id, due.device_id, std::nullopt, due.interval_seconds};
    if (due.next_due_at) {
        const std::int64_t late = (at - *due.next_due_at).count();
        std::int64_t seen = largest_lateness.load();
        while (late > seen && !largest_lateness.compare_exchange_weak(seen, late)) {
        }
    }
    auto device = co_await hub::fleet::devices::get(context->pool, due.device_id);
    if (!device) {
        co_return finished;
    }
    auto tx = co_await context->pool.begin();
    if (!tx) {
        co_return finished;
    }
    checks::store::attempts::Observed observed{
        checks::probe::outcome::ProbeResult::passed(std::chrono::milliseconds(3)),
        std::move(*device),
        std::nullopt,
        at,
        false,
        due.id};
    auto beat = co_await checks::store::attempts::record_attempt(*tx, std::move(observed));
    if (beat && *beat) {
        auto done = co_await tx->commit();
        if (done) {
            finished.next_due = (*beat)->next_due;
        }
    }
    co_return finished;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    const bool page_only = argc > 1 && std::string_view(argv[1]) == "page";
    if (!bench_checks::compare_page()) {
        return 1;
    }
    if (page_only) {
        return 0;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    hub::test_support::MigratedDatabase db;
    db.run_sql(Login::Owner,
               "insert into devices.sites (id, name, subnet) values "
               "('00000000-0000-7000-8000-000000000001', 'lab', '10.1.0.0/16'); "
               "insert into devices.devices (id, site_id, name, host, kind, os, created_at, "
               "updated_at) select gen_random_uuid(), '00000000-0000-7000-8000-000000000001', 'd' "
               "|| n, 'h' || n, 'server', 'linux', now(), now() from generate_series(1, 100) n; "
               "insert into devices.ssh_settings (device_id, enabled, username, auth) select id, "
               "true, 'admin', 'password' from devices.devices; "
               "insert into checks.checks (id, device_id, type, name, config, interval_seconds, "
               "status) select gen_random_uuid(), d.id, 'tcp', 'c' || n, '{\"port\": 22, "
               "\"timeoutMs\": 1000}', " +
                   std::to_string(kInterval) +
                   ", 'up' from devices.devices d cross join generate_series(1, " +
                   std::to_string(std::max(1, count / 100)) + ") n");
    const std::int64_t epoch = std::stoll(db.query_text(
        Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
    const sched::Instant t0{std::chrono::seconds(epoch)};

    runtime::Runtime rt({.workers = 4});
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        pg::PoolSettings settings;
        settings.max_connections = 40;
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url(), settings);
        if (!pool) {
            fmt::print(stderr, "no pool\n");
            co_return;
        }
        auto context = std::make_shared<const sched::attempt::Context>(sched::attempt::Context{
            *pool, std::nullopt,
            sched::attempt::Probing{
                nullptr, hub::fleet::targets::AddressPolicy{}, std::nullopt, {}}});
        sched::Scheduler scheduler(ex, context, sched::kBatchLimit, sched::kPermits, stand_in);
        sched::Rng rng(1);
        const int passes = 2 * kInterval;
        double slowest = 0;
        int spread_in = -1;
        std::size_t most_running = 0;
        const auto undated = [&]() -> asio::awaitable<std::int64_t> {
            auto n = co_await pool->query_value<std::int64_t>(
                "select count(*) from checks.checks where next_due_at is null");
            co_return n.value_or(-1);
        };
        for (int p = 0; p < passes; ++p) {
            const sched::Instant now = t0 + std::chrono::seconds(p);
            const auto started = Wall::now();
            co_await scheduler.tick(now, rng);
            slowest =
                std::max(slowest, std::chrono::duration<double>(Wall::now() - started).count());
            most_running = std::max(most_running, scheduler.running());
            if (spread_in < 0) {
                const std::int64_t left = co_await undated();
                if (left == 0) {
                    spread_in = p + 1;
                }
            }
            // The stand-in answers at once: wait for its recordings before the
            // next simulated second.
            while (scheduler.free_permits() < sched::kPermits) {
                co_await runtime::sleep_for(std::chrono::milliseconds(1));
            }
        }
        auto beats =
            co_await pool->query_value<std::int64_t>("select count(*) from checks.heartbeats");
        auto late = co_await pool->query_value<std::int64_t>(
            "select count(*) from events.event_log where message like '%is late%'");
        fmt::print("checks {} at {} s over {} simulated passes\n", count, kInterval, passes);
        fmt::print("undated checks given a due time within {} passes (limit 40)\n", spread_in);
        fmt::print("beats {} ({:.2f} starts per pass; saturation {:.2f} of 32)\n",
                   beats.value_or(-1), double(beats.value_or(0)) / passes,
                   double(beats.value_or(0)) / passes / 32.0);
        fmt::print("slowest pass {:.3f} s (limit 0.1 s); most running at once {}\n", slowest,
                   most_running);
        fmt::print("late events {}; largest lateness {:.3f} s (limit 1 s plus the pass)\n",
                   late.value_or(-1), double(largest_lateness.load()) / 1e6);
        pool->close();
    }());
    return 0;
}
