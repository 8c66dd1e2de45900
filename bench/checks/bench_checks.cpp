// The check scheduler under load: 10,000 checks at 600 s against a stand-in
// probe that answers at once, each recorded through the real heartbeat
// transaction. Passes run back to back on a simulated second each, so two
// intervals take minutes instead of twenty; then every check falls due at
// once for 60 passes, to see the 32 permits kept busy. First, a 500-check
// page of status, uptime and last heartbeat through the hub beside bare
// libpq. On the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/checks/bench_checks [checks | page]

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/scheduler/tick.hpp"
#include "fleet/checks/store/attempts.hpp"
#include "fleet/devices/store.hpp"
#include "page.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/migrated_database.hpp"

namespace {

namespace asio = boost::asio;
namespace checks = hub::fleet::checks;
namespace sched = hub::fleet::checks::scheduler;
using pelko::testing::Login;
using Wall = std::chrono::steady_clock;

constexpr int kInterval = 600;

// The largest beat instant minus the due time the due read gave, in
// microseconds, of the checks due from `counted_from` on: the re-spread at
// start holds back checks already dated behind the undated ones (they come
// first in the due order), and the saturation phase is late by design.
// Kept apart for due times in the first and in the second interval.
std::array<std::atomic<std::int64_t>, 2> largest_lateness{};
std::atomic<std::int64_t> counted_from{std::numeric_limits<std::int64_t>::max()};
std::atomic<std::int64_t> second_from{std::numeric_limits<std::int64_t>::max()};

// Records a pass at once, as a probe that answers in no time would.
asio::awaitable<sched::attempt::Finished> stand_in(
    std::shared_ptr<const sched::attempt::Context> context, sched::Due due, sched::Instant at) {
    sched::attempt::Finished finished{due.id, due.device_id, std::nullopt, due.interval_seconds};
    if (due.next_due_at && due.next_due_at->time_since_epoch().count() >= counted_from.load()) {
        const std::int64_t late = (at - *due.next_due_at).count();
        auto& largest =
            largest_lateness[due.next_due_at->time_since_epoch().count() >= second_from.load()];
        std::int64_t seen = largest.load();
        while (late > seen && !largest.compare_exchange_weak(seen, late)) {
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
        // The beats stored before or from an instant.
        const auto beats = [&](std::string op, sched::Instant at) -> asio::awaitable<std::int64_t> {
            const std::string sql = "select count(*) from checks.heartbeats where at " + op + " $1";
            auto n = co_await pool->query_value<std::int64_t>(sql, at);
            co_return n.value_or(-1);
        };
        const auto undated = [&]() -> asio::awaitable<std::int64_t> {
            auto n = co_await pool->query_value<std::int64_t>(
                "select count(*) from checks.checks where next_due_at is null");
            co_return n.value_or(-1);
        };
        // One simulated second: the pass, then the stand-in's recordings
        // (it answers at once) before the next. Gives the pass's seconds.
        const auto pass = [&](int p) -> asio::awaitable<double> {
            const sched::Instant now = t0 + std::chrono::seconds(p);
            const auto started = Wall::now();
            co_await scheduler.tick(now, rng);
            const double took = std::chrono::duration<double>(Wall::now() - started).count();
            while (scheduler.free_permits() < sched::kPermits) {
                co_await runtime::sleep_for(std::chrono::milliseconds(1));
            }
            co_return took;
        };

        // Every check is new: each pass dates a batch of them.
        int p = 0;
        double slowest_spread = 0;
        int spread_in = -1;
        for (; p < passes && spread_in < 0; ++p) {
            const double took = co_await pass(p);
            slowest_spread = std::max(slowest_spread, took);
            if (co_await undated() == 0) {
                spread_in = p + 1;
            }
        }
        counted_from = (t0 + std::chrono::seconds(p)).time_since_epoch().count();
        second_from = (t0 + std::chrono::seconds(kInterval)).time_since_epoch().count();
        std::vector<double> times;
        for (; p < passes; ++p) {
            times.push_back(co_await pass(p));
        }
        std::sort(times.begin(), times.end());
        const sched::Instant saturated_at = t0 + std::chrono::seconds(p);
        const std::int64_t steady_beats = co_await beats("<", saturated_at);
        auto late = co_await pool->query_value<std::int64_t>(
            "select count(*) from events.event_log where message like '%is late%'");

        // Every check due at once (after the start, so none is re-spread).
        counted_from = std::numeric_limits<std::int64_t>::max();
        auto all_due =
            co_await pool->execute("update checks.checks set next_due_at = $1", saturated_at);
        if (!all_due) {
            fmt::print(stderr, "the due times cannot be set\n");
            co_return;
        }
        constexpr int kSaturated = 60;
        double slowest_saturated = 0;
        for (int end = p + kSaturated; p < end; ++p) {
            const double took = co_await pass(p);
            slowest_saturated = std::max(slowest_saturated, took);
        }
        const std::int64_t saturated_beats = co_await beats(">=", saturated_at);

        fmt::print("checks {} at {} s, {} simulated passes, then {} with every check due\n", count,
                   kInterval, passes, kSaturated);
        fmt::print(
            "re-spread: every check dated within {} passes (limit 40); slowest of those "
            "passes {:.3f} s\n",
            spread_in, slowest_spread);
        fmt::print(
            "steady: {} beats; passes {:.3f} s median, {:.3f} s at the 99th percentile, "
            "{:.3f} s slowest (limit 0.1 s); late events {}\n",
            steady_beats, times[times.size() / 2], times[times.size() * 99 / 100], times.back(),
            late.value_or(-1));
        fmt::print(
            "largest lateness of the checks due after the re-spread (limit 1 s plus the "
            "pass): {:.3f} s in the first interval, {:.3f} s in the second\n",
            double(largest_lateness[0].load()) / 1e6, double(largest_lateness[1].load()) / 1e6);
        fmt::print(
            "saturation: {:.2f} starts per pass ({:.2f} of 32, limit 0.95); slowest pass "
            "{:.3f} s\n",
            double(saturated_beats) / kSaturated, double(saturated_beats) / kSaturated / 32.0,
            slowest_saturated);
        pool->close();
    }());
    return 0;
}
