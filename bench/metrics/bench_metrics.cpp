// The metrics store's record against pgbench: 200 devices of 40 series each,
// their samples written by 4 concurrent writers through the store's record
// (the day's partition, the series, the samples folded into their minute,
// hour and day rows) for a fixed time, then the same statements from
// record.sql and the bare insert of the same rows from copy.sql under
// pgbench -n -c 4 -j 4, each transaction at a new instant. Prints rows per
// second of all three, store/pgbench (goal at least 0.7) and the statements
// against the bare insert, which is what the aggregates cost. On the
// cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/metrics/bench_metrics [seconds]

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/metrics/store/writes.hpp"
#include "ids.hpp"
#include "pg/pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/migrated_database.hpp"
#include "testing/database.hpp"

namespace {

namespace asio = boost::asio;
using agent_core::points::MetricKind;
using agent_core::points::Sample;
using hub::fleet::metrics::Instant;
using pelko::testing::Login;
using Wall = std::chrono::steady_clock;

// The seed in main inserts devices 1 to kDevices and the ids are built from the same range, so
// changing this number moves both together.
constexpr int kDevices = 200;
// Sets the runtime's worker threads, the writer coroutines, the stride that deals out devices, and
// pgbench's -c and -j, so the store and pgbench run with the same concurrency.
constexpr int kWriters = 4;

// The 40 series of every device; record.sql and copy.sql list the same.
constexpr std::pair<std::string_view, std::string_view> kSeries[] = {
    {"cpu_percent", ""},
    {"memory_percent", ""},
    {"memory_bytes", ""},
    {"uptime_seconds", ""},
    {"load_1", ""},
    {"load_5", ""},
    {"load_15", ""},
    {"disk_percent", "/"},
    {"disk_bytes", "/"},
    {"disk_percent", "/boot"},
    {"disk_bytes", "/boot"},
    {"disk_percent", "/home"},
    {"disk_bytes", "/home"},
    {"disk_percent", "/var"},
    {"disk_bytes", "/var"},
    {"disk_percent", "/srv"},
    {"disk_bytes", "/srv"},
    {"disk_percent", "/tmp"},
    {"disk_bytes", "/tmp"},
    {"disk_percent", "/opt"},
    {"disk_bytes", "/opt"},
    {"disk_percent", "/data"},
    {"disk_bytes", "/data"},
    {"network_in_bps", "eth0"},
    {"network_out_bps", "eth0"},
    {"network_in_bps", "eth1"},
    {"network_out_bps", "eth1"},
    {"network_in_bps", "eth2"},
    {"network_out_bps", "eth2"},
    {"network_in_bps", "wlan0"},
    {"network_out_bps", "wlan0"},
    {"network_in_bps", "tailscale0"},
    {"network_out_bps", "tailscale0"},
    {"network_in_bps", "docker0"},
    {"network_out_bps", "docker0"},
    {"network_in_bps", "br0"},
    {"network_out_bps", "br0"},
    {"disk_read_bps", "nvme0n1"},
    {"disk_write_bps", "nvme0n1"},
    {"disk_busy_percent", "nvme0n1"}
};
// main turns records and transactions into rows with a literal 40. Adding or dropping a series
// would skew the rates unless that literal and the two scripts change too.
static_assert(std::size(kSeries) == 40);

// The number is padded to twelve decimal digits, as the lpad in main's seed does, so 7 ends in
// 000000000007 in both places and the ids match the rows.
std::string device_id(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

// Neither lookup result is checked before it is dereferenced, so kSeries may hold only kinds that
// metric_kind_from_str knows and labels that Sample::make accepts.
std::vector<Sample> samples_of(double value) {
    std::vector<Sample> out;
    for (const auto& [kind, label] : kSeries) {
        auto k = agent_core::points::metric_kind_from_str(kind);
        auto s = Sample::make(*k, std::string(label), value);
        out.push_back(*s);
    }
    return out;
}

double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Shared by reference between writers on several threads, hence the atomics. main reads the totals
// only after the writers are joined.
struct Tally {
    std::atomic<std::int64_t> records{0};
    std::atomic<std::int64_t> failures{0};
};

// One writer's devices, each recorded at a new instant, until the end.
asio::awaitable<void> write(pg::Pool pool, std::vector<hub::ids::DeviceId> devices,
                            Instant base, Wall::time_point end, Tally& tally,
                            std::atomic<std::int64_t>& instant) {
    // Built once and reused for each record, so making the samples costs nothing inside the timed
    // loop.
    const std::vector<Sample> samples = samples_of(42);
    // The clock is read between passes over the devices, not between records. A pass begun before
    // the end is finished, and main measures the time after the joins, so the overrun counts in
    // the rate.
    while (Wall::now() < end) {
        for (const hub::ids::DeviceId& device : devices) {
            // The counter is shared by the writers, so no two records get the same instant: the
            // first lands on base, the next one microsecond later, and a million records span one
            // second.
            const Instant at = base + std::chrono::microseconds(instant.fetch_add(1));
            // A failed record is only counted and the loop goes on; it adds nothing to the rows
            // per second.
            auto done = co_await hub::fleet::metrics::store::record::record(pool, device, at, samples);
            if (done) {
                tally.records.fetch_add(1);
            } else {
                tally.failures.fetch_add(1);
            }
        }
    }
}

// pgbench's transactions per second over `script`, or -1.
double pgbench(const std::string& url, std::string_view script, int secs, std::int64_t base) {
    // {0} serves both clients and threads. -n skips the vacuum of pgbench's standard tables, which
    // a custom script does not need, and 2>&1 brings error messages into the captured text.
    const std::string command = fmt::format(
        "pgbench -n -c {0} -j {0} -T {1} -D base={2} -f '{3}/{4}' '{5}' 2>&1", kWriters, secs, base,
        PELKO_BENCH_METRICS_DIR, script, url);
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        // Reads until pgbench closes its output; only then does pclose wait for it to exit.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    // Success is judged by the report, not the exit status. If popen fails, the text is empty and
    // this path returns -1 as well.
    const auto at = out.find("tps = ");
    if (at == std::string::npos) {
        fmt::print(stderr, "pgbench {}:\n{}\n", script, out);
        return -1;
    }
    const auto failed = out.find("number of failed transactions: ");
    // 31 is the length of the label, so the comparison starts at the count itself. "0 (0.000%)"
    // passes, while "3 (0.100%)" prints the output but still returns the rate.
    if (failed != std::string::npos && out.compare(failed + 31, 2, "0 ") != 0) {
        fmt::print(stderr, "pgbench {}: some transactions failed\n{}\n", script, out);
    }
    // Skips the six characters of "tps = "; atof stops at the first character that is not part of
    // the number.
    return std::atof(out.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    // The duration applies to each of the three measurements, so the default takes about a minute
    // plus the setup.
    const int secs = argc > 1 ? std::atoi(argv[1]) : 20;
    hub::test_support::MigratedDatabase db;
    db.run_sql(Login::Owner,
               fmt::format("insert into devices.sites (id, name, subnet) values "
                           "('00000000-0000-7000-8000-000000000001', 'lab', '10.1.0.0/16'); "
                           "insert into devices.devices (id, site_id, name, host, kind, os, "
                           "created_at, updated_at) select ('00000000-0000-4000-8000-' || lpad(n::"
                           "text, 12, '0'))::uuid, '00000000-0000-7000-8000-000000000001', 'd' || "
                           "n, 'h' || n, 'server', 'linux', now(), now() from generate_series(1, "
                           "{}) n; create sequence bench_at",
                           kDevices));
    std::vector<hub::ids::DeviceId> devices;
    for (int n = 1; n <= kDevices; ++n) {
        devices.push_back(*hub::ids::DeviceId::parse(device_id(n)));
    }
    // Three separate spans of instants inside today's partition window,
    // one for each writer of samples.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // With now at 12:00:00, the store starts at 09:00:00, record.sql at 10:00:00 and copy.sql at
    // 11:00:00.
    const Instant store_base = now - std::chrono::hours(3);
    // Passed to pgbench as whole seconds since the epoch, because -D takes a plain value that the
    // script can calculate with.
    const std::int64_t record_base = std::chrono::duration_cast<std::chrono::seconds>(
                                         (now - std::chrono::hours(2)).time_since_epoch())
                                         .count();
    const std::int64_t copy_base = record_base + 3600;

    runtime::Runtime rt({.workers = kWriters});
    Tally tally;
    // Doubles as the success flag: it stays 0 when the pool or the priming fails, and main then
    // exits with 1.
    double store_took = 0;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        if (!pool) {
            fmt::print(stderr, "no pool: {}\n", pg::describe(pool.error()));
            co_return;
        }
        // Every device's series exist before anything is measured, as they
        // do for pgbench below.
        const std::vector<Sample> first = samples_of(1);
        // Priming is done one device at a time, a minute before store_base, so its instants cannot
        // meet those of the writers. It is neither timed nor tallied.
        for (const hub::ids::DeviceId& device : devices) {
            auto done = co_await hub::fleet::metrics::store::record::record(
                *pool, device, store_base - std::chrono::minutes(1), first);
            if (!done) {
                fmt::print(stderr, "priming: {}\n", hub::fleet::metrics::describe(done.error()));
                co_return;
            }
        }
        // Lives in this coroutine's frame and the writers hold a reference to it, so they must be
        // joined before the frame ends.
        std::atomic<std::int64_t> instant{0};
        const auto started = Wall::now();
        const auto end = started + std::chrono::seconds(secs);
        std::vector<runtime::Task<void>> writers;
        for (int w = 0; w < kWriters; ++w) {
            std::vector<hub::ids::DeviceId> mine;
            // Deals the devices out in strides: writer 0 takes indexes 0, 4, 8 and so on, 50 in
            // all. No device belongs to two writers, so they do not record the same device at
            // once.
            for (std::size_t i = static_cast<std::size_t>(w); i < devices.size(); i += kWriters) {
                mine.push_back(devices[i]);
            }
            writers.push_back(runtime::spawn(
                ex, write(*pool, std::move(mine), store_base, end, tally, instant)));
        }
        for (auto& w : writers) {
            co_await w.join();
        }
        store_took = seconds(Wall::now() - started);
        pool->close();
    }());
    if (store_took == 0) {
        return 1;
    }
    const double store_rows = static_cast<double>(tally.records.load()) * 40 / store_took;
    fmt::print("store: {} records of 40 samples in {:.1f} s ({} failed), {:.1f} rounds of {} "
               "devices per second\n",
               tally.records.load(), store_took, tally.failures.load(),
               static_cast<double>(tally.records.load()) / kDevices / store_took, kDevices);

    const std::string owner = db.owner_url();
    // Runs after the store's writers have finished, and copy.sql after that, so the three loads do
    // not compete. A -1 here makes the rows negative, and the checks below then print a ratio of
    // 0.00.
    const double record_tps = pgbench(owner, "record.sql", secs, record_base);
    const double copy_tps = pgbench(owner, "copy.sql", secs, copy_base);
    const double record_rows = record_tps * 40;
    const double copy_rows = copy_tps * 40;

    fmt::print("\n{:<34} {:>14}\n", "", "rows per second");
    fmt::print("{:<34} {:>14.0f}\n", "store record, 4 writers", store_rows);
    fmt::print("{:<34} {:>14.0f}\n", "pgbench record.sql, -c 4 -j 4", record_rows);
    fmt::print("{:<34} {:>14.0f}\n", "pgbench bare insert, -c 4 -j 4", copy_rows);
    fmt::print("\nstore / pgbench        {:.2f} (goal at least 0.7)\n",
               record_rows > 0 ? store_rows / record_rows : 0.0);
    fmt::print("record.sql / bare insert {:.2f} (what the aggregates cost)\n",
               copy_rows > 0 ? record_rows / copy_rows : 0.0);
    return 0;
}
