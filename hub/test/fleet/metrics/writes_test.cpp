// The metrics store's writes against the migrated schema as the serving
// login: samples with their aggregates, series kept once, GPU and drive
// lists replaced whole, and a device that went meanwhile.

#include "fleet/metrics/store/writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "fleet/devices/store.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::metrics::store {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using agent_core::points::MetricKind;
using pelko::testing::Login;
using pelko::testing::run_async;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so db_ is constructed anew each time. The
// tests count whole tables without filtering by device, so they need a database that holds no
// metrics but their own.
class MetricsWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        // The device row has to exist first: the metrics writes refer to it and fail with
        // no_device once it is gone, as the test that deletes it shows.
        device_ = inv::add_device(db(), inv::add_site(db(), "lab", "10.2.0.0/16"), "nas");
        // Noon of the database's own UTC day: inside the partition window
        // whatever the hub's clock says.
        const auto day = std::stoll(db_.query_text(
            Login::Owner, "select extract(epoch from date_trunc('day', now(), 'UTC'))::bigint"));
        // Twelve hours of room on either side keep the offsets used below, from minus 2 h to plus
        // 1 h, inside one UTC day. Samples meant to share a day bucket therefore do, whatever time
        // the test runs.
        noon_ = Instant{std::chrono::seconds{day}} + 12h;
    }

    const pelko::testing::TestDatabase& db() const { return db_.database(); }
    // Checks read as the owner, while the writes under test connect through runtime_url() in
    // with_pool. A privilege the serving login lacks thus shows up as a failed write and not as a
    // failed check.
    std::string text(const std::string& sql) const { return db_.query_text(Login::Owner, sql); }
    std::string device() const { return inv::quoted(device_.to_string()); }

    // Runs body to its end on a pool of its own and then closes the pool. The expectations that
    // follow a with_pool call rely on the writes being finished by then. The lambda captures body
    // by reference, which holds only while this call is still on the stack.
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            // GoogleTest's ASSERT macros leave by a plain return, which a coroutine may not
            // contain, so fatal checks in coroutines need this variant.
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // The rows of one aggregate table as "avg/min/max/count" lines by bucket.
    std::string buckets(const std::string& table) const {
        // string_agg over no rows yields null, so coalesce turns an empty table into an empty
        // string. The hour is formatted in UTC to be independent of the session's time zone.
        // Nothing here names the series, so the result reads clearly only in tests that record a
        // single one.
        return text(
            "select coalesce(string_agg(format('%s %s/%s/%s/%s', to_char(a.bucket at time "
            "zone 'UTC', 'HH24:MI'), a.avg, a.min, a.max, a.count), ', ' order by "
            "a.bucket), '') from metrics." +
            table + " a join metrics.series s on s.id = a.series_id");
    }

    test_support::MigratedDatabase db_;
    DeviceId device_;
    Instant noon_{};
};

// The result of make is dereferenced unchecked, so v has to be a value that make accepts for a
// percentage.
Sample cpu(double v) {
    return *Sample::make(MetricKind::CpuPercent, "", v);
}

// Records the same three samples twice at one instant. The repeat has to succeed, add no rows and
// leave the aggregates as they were.
TEST_F(MetricsWrites, AnInstantStoredTwiceCountsOnce) {
    const std::vector<Sample> samples{cpu(10), *Sample::make(MetricKind::DiskPercent, "/", 40),
                                      *Sample::gpu(MetricKind::GpuPercent, 1, 70)};
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto first = co_await record::record(pool, device_, noon_, samples);
        PELKO_CO_ASSERT(first.has_value());
        auto again = co_await record::record(pool, device_, noon_, samples);
        PELKO_CO_ASSERT(again.has_value());
    });
    EXPECT_EQ(text("select count(*) from metrics.series"), "3");
    EXPECT_EQ(text("select count(*) from metrics.samples"), "3");
    // format prints null as nothing, so the cpu row ends in two blanks: one before its empty label
    // and one before its missing gpu_index. The GPU sample carries its index twice, as the label
    // and as gpu_index.
    EXPECT_EQ(text("select string_agg(format('%s %s %s', kind, label, gpu_index), ', ' order by "
                   "kind) from metrics.series"),
              "cpu_percent  , disk_percent / , gpu_percent 1 1");
    // Three series with one sample each give a count sum of 3 in each table. Folding the repeated
    // samples in again would give 6 while the samples table still looked right.
    for (const char* table : {"minute", "hour", "day"}) {
        EXPECT_EQ(text(std::string("select sum(count) from metrics.") + table), "3") << table;
    }
}

TEST_F(MetricsWrites, AnExistingSeriesKeepsItsIdAndCreation) {
    std::string before;
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Sample> one{cpu(1)};
        auto first = co_await record::record(pool, device_, noon_, one);
        PELKO_CO_ASSERT(first.has_value());
    });
    // The id and the creation time are compared as one string, so a series that was deleted and
    // made again, or updated with a new time, would not match.
    before = text("select id || ' ' || created_at from metrics.series");
    // The second write uses a new pool, so the series has to be found in the database and not in
    // anything the first pool held.
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Sample> two{cpu(2)};
        auto later = co_await record::record(pool, device_, noon_ + 30s, two);
        PELKO_CO_ASSERT(later.has_value());
    });
    EXPECT_EQ(text("select id || ' ' || created_at from metrics.series"), before);
    // Both samples, at 12:00:00 and 12:00:30, hang on the one series.
    EXPECT_EQ(text("select count(distinct series_id) from metrics.samples"), "1");
    EXPECT_EQ(text("select count(*) from metrics.samples"), "2");
}

// Feeds four samples through separate record calls, so the aggregates have to be carried forward
// from the stored row and cannot be computed from one batch.
TEST_F(MetricsWrites, AggregatesFoldEachSampleIntoItsMinuteHourAndDay) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        struct Step {
            std::chrono::milliseconds at;
            double value;
        };
        for (Step s : {Step{10s, 10}, Step{20s, 20}, Step{59s + 900ms, 30}, Step{60s, 40}}) {
            const std::vector<Sample> one{cpu(s.value)};
            const Instant at = noon_ + s.at;
            auto done = co_await record::record(pool, device_, at, one);
            PELKO_CO_ASSERT(done.has_value());
        }
    });
    // 12:00:59.9 and 12:01:00.0 part at the minute and meet in the hour.
    EXPECT_EQ(buckets("minute"), "12:00 20/10/30/3, 12:01 40/40/40/1");
    // The hour's mean is taken over samples, not over minutes: (10 + 20 + 30 + 40) / 4 = 25,
    // whereas averaging the minute means 20 and 40 would give 30.
    EXPECT_EQ(buckets("hour"), "12:00 25/10/40/4");
    // The day bucket is labelled by its UTC start, hence 00:00 for samples taken at noon.
    EXPECT_EQ(buckets("day"), "00:00 25/10/40/4");
}

// The smallest update of a running mean: a bucket with mean 10 and count 1 takes in 20 and becomes
// (10 * 1 + 20) / 2 = 15, with count 2.
TEST_F(MetricsWrites, RunningMeanOfABucketOfOne) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Sample> ten{cpu(10)};
        const std::vector<Sample> twenty{cpu(20)};
        auto a = co_await record::record(pool, device_, noon_, ten);
        PELKO_CO_ASSERT(a.has_value());
        auto b = co_await record::record(pool, device_, noon_ + 1s, twenty);
        PELKO_CO_ASSERT(b.has_value());
    });
    EXPECT_EQ(buckets("minute"), "12:00 15/10/20/2");
}

// Calls add_samples directly, without the step in record that creates missing series. Only the cpu
// series exists here, so the disk sample for /srv has nothing to attach to.
TEST_F(MetricsWrites, ASampleWithoutItsSeriesIsDroppedSilently) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Sample> one{cpu(1)};
        const std::vector<Sample> mixed{cpu(5), *Sample::make(MetricKind::DiskPercent, "/srv", 9)};
        auto made = co_await record::record(pool, device_, noon_, one);
        PELKO_CO_ASSERT(made.has_value());
        // add_samples works inside the caller's transaction, so its rows last only once the commit
        // below succeeds.
        auto tx = co_await pool.begin();
        PELKO_CO_ASSERT(tx.has_value());
        const Instant later = noon_ + 1s;
        auto stored = co_await record::add_samples(*tx, device_, later, mixed);
        PELKO_CO_ASSERT(stored.has_value());
        // The result counts the samples stored, not those passed in: two go in, the one with a
        // series is written, and the other is no error.
        EXPECT_EQ(*stored, 1);
        auto done = co_await tx->commit();
        PELKO_CO_ASSERT(done.has_value());
    });
    EXPECT_EQ(text("select count(*) from metrics.samples"), "2");
    EXPECT_EQ(text("select count(*) from metrics.series"), "1");
}

// Each call replaces the device's whole GPU list and the mark that says when it was found and at
// which boot.
TEST_F(MetricsWrites, GpuListsAreReplacedWholeWithTheirDiscoveryMark) {
    const Instant boot = noon_ - 2h;
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Gpu> found{Gpu{0, "RTX 4090", GpuVendor::Nvidia, true},
                                     Gpu{1, "Arc", GpuVendor::Intel, false}};
        auto two = co_await gpus::replace_gpus(pool, device_, found, noon_, boot);
        PELKO_CO_ASSERT(two.has_value());
    });
    EXPECT_EQ(text("select string_agg(format('%s %s %s %s', index, name, vendor, has_vram), ', ' "
                   "order by index) from metrics.gpus"),
              "0 RTX 4090 nvidia t, 1 Arc intel f");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const Instant later = noon_ + 1h;
        // An empty list is still a finding: it removes both GPUs and moves the mark to noon plus
        // one hour. The missing boot time overwrites the earlier one with null instead of leaving
        // it in place.
        auto none = co_await gpus::replace_gpus(pool, device_, {}, later, std::nullopt);
        PELKO_CO_ASSERT(none.has_value());
    });
    EXPECT_EQ(text("select count(*) from metrics.gpus"), "0");
    EXPECT_EQ(text("select format('%s %s', found_at = date_trunc('day', now(), 'UTC') + interval "
                   "'13 hours', boot_at is null) from metrics.discovery"),
              "t t");
}

TEST_F(MetricsWrites, DriveListsAreReplacedWholeAndSizesClamped) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Drive> before{Drive{"sda", DriveKind::Hdd, 4000, {"/srv"}}};
        // The largest uint64 value does not fit a signed 64-bit column, so it is stored as
        // 9223372036854775807, which is 2^63 - 1. Both calls use the same instant, so the
        // replacement cannot depend on a newer time.
        const std::vector<Drive> after{Drive{"nvme0n1",
                                             DriveKind::Nvme,
                                             std::numeric_limits<std::uint64_t>::max(),
                                             {"/", "/boot"}},
                                       Drive{"sdb", DriveKind::Ssd, 1, {}}};
        auto first = co_await drives::replace_drives(pool, device_, before, noon_);
        PELKO_CO_ASSERT(first.has_value());
        auto second = co_await drives::replace_drives(pool, device_, after, noon_);
        PELKO_CO_ASSERT(second.has_value());
    });
    // A drive without mounts is stored as an empty array, printed {}, and not as null, which
    // format would print as nothing. The earlier sda must be absent.
    EXPECT_EQ(text("select string_agg(format('%s %s %s %s', name, kind, size_bytes, mounts), ', ' "
                   "order by name) from metrics.drives"),
              "nvme0n1 nvme 9223372036854775807 {/,/boot}, sdb ssd 1 {}");
}

TEST_F(MetricsWrites, ADeviceGoneMeanwhileReadsAsNoDevice) {
    db_.run_sql(Login::Owner, "delete from devices.devices where id = " + device());
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const std::vector<Sample> one{cpu(1)};
        const std::vector<Drive> sda{Drive{"sda", DriveKind::Disk, 1, {}}};
        auto samples = co_await record::record(pool, device_, noon_, one);
        PELKO_CO_ASSERT(!samples.has_value());
        EXPECT_EQ(describe(samples.error()), "the device does not exist");
        // Unlike the drives further down, an empty GPU list still fails, because the discovery
        // mark is written even then and names the device.
        auto gpus = co_await gpus::replace_gpus(pool, device_, {}, noon_, std::nullopt);
        PELKO_CO_ASSERT(!gpus.has_value());
        EXPECT_EQ(fault_name(gpus.error()), "no_device");
        // One drive is enough to make the insert refer to the missing device.
        auto drives = co_await drives::replace_drives(pool, device_, sda, noon_);
        PELKO_CO_ASSERT(!drives.has_value());
        EXPECT_EQ(fault_name(drives.error()), "no_device");
        // No drive to insert, so nothing names the device: nothing fails.
        auto empty = co_await drives::replace_drives(pool, device_, {}, noon_);
        EXPECT_TRUE(empty.has_value());
    });
    // The partition made before the failed transaction stays.
    EXPECT_EQ(text("select count(*) from pg_class where relname = 'samples_' || "
                   "to_char(now() at time zone 'UTC', 'YYYYMMDD')"),
              "1");
}

// Failures other than a missing device must keep their own kind, or callers would take a bad list
// or a bad time for a deleted device.
TEST_F(MetricsWrites, OtherFailuresStayDatabaseErrors) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // Two GPUs of one index break the key, not the device reference.
        const std::vector<Gpu> same{Gpu{0, "a", GpuVendor::Amd, true},
                                    Gpu{0, "b", GpuVendor::Amd, true}};
        auto twice = co_await gpus::replace_gpus(pool, device_, same, noon_, std::nullopt);
        PELKO_CO_ASSERT(!twice.has_value());
        EXPECT_EQ(describe(twice.error()), "database error");
        // The error carries the underlying database error along, so a caller can still tell which
        // constraint was broken.
        EXPECT_TRUE(pg::is_unique_violation(twice.error().database));
        // Outside the partition window.
        const std::vector<Sample> one{cpu(1)};
        // Forty days back no partition takes the sample, so the insert fails after the series
        // step.
        const Instant long_ago = noon_ - std::chrono::days{40};
        auto old = co_await record::record(pool, device_, long_ago, one);
        PELKO_CO_ASSERT(!old.has_value());
        EXPECT_EQ(fault_name(old.error()), "database");
    });
    // The series for the old sample is rolled back with it, so a refused record leaves no series
    // behind.
    EXPECT_EQ(text("select count(*) from metrics.series"), "0");
}

TEST_F(MetricsWrites, DistributionIsWrittenOnlyWhenItChanges) {
    // In PostgreSQL xmin is the id of the transaction that wrote the row version. Even an update
    // that sets the same value makes a new version, so an unchanged xmin proves that no update
    // took place.
    const std::string version = "select xmin::text from devices.devices where id = " + device();
    // Each call runs in a with_pool of its own, so two real updates could not share a transaction
    // id and pass for one.
    const auto write = [&](std::string distribution) {
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            auto done = co_await devices::record_distribution(pool, device_, distribution);
            EXPECT_TRUE(done.has_value());
        });
    };
    write("debian");
    const std::string first = text(version);
    write("debian");
    EXPECT_EQ(text(version), first);
    write("ubuntu");
    EXPECT_NE(text(version), first);
    EXPECT_EQ(text("select distribution from devices.devices where id = " + device()), "ubuntu");
}

}  // namespace
}  // namespace hub::fleet::metrics::store
