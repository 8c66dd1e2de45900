// The pure steps of the metrics reads: readings from latest values, other
// drives, chart windows, chart labels and series, the storage section and
// the stored words.

#include "fleet/metrics/summary.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fleet/metrics/storage.hpp"
#include "fleet/metrics/store.hpp"
#include "scalars.hpp"

namespace hub::fleet::metrics {
namespace {

using namespace std::chrono_literals;

Instant at(int seconds) {
    return Instant{std::chrono::seconds{1'700'000'000 + seconds}};
}

std::string text(Instant i) {
    return scalars::date_time_text(i);
}

// By default all values share one instant and have no GPU, so in the cases below a tie cannot be
// settled by time.
Latest value(DeviceId d, MetricKind kind, std::string label, double v, int when = 0,
             std::optional<Gpu> gpu = std::nullopt) {
    return Latest{d, kind, std::move(label), at(when), v, std::move(gpu)};
}

Gpu gpu(int index, bool vram = true) {
    return Gpu{index, "card " + std::to_string(index), GpuVendor::Nvidia, vram};
}

TEST(Readings, FoldsTheFourKindsWithTheirTieRules) {
    const DeviceId d = DeviceId::make();
    struct Case {
        const char* name;
        std::vector<Latest> values;
        std::optional<double> disk;
        std::optional<std::string> mount;
        std::optional<double> vram;
        std::optional<int> vram_index;
    };
    // In the tie cases the expected winner is listed second, so taking the first value seen would
    // fail: "/" beats "/data" at 90, and index 0 beats index 1 at 55. A card without VRAM is left
    // out even with the higher figure, so 40 wins over 90. A VRAM value that comes with no GPU
    // gives no figure at all.
    const std::vector<Case> cases = {
        {"fullest mount",
         {value(d, MetricKind::DiskPercent, "/", 70),
          value(d, MetricKind::DiskPercent, "/data", 90)},
         90,
         "/data",
         {},
         {}},
        {"tie to the first mount",
         {value(d, MetricKind::DiskPercent, "/data", 90),
          value(d, MetricKind::DiskPercent, "/", 90)},
         90,
         "/",
         {},
         {}},
        {"tie to the lower index",
         {value(d, MetricKind::VramPercent, "1", 55, 0, gpu(1)),
          value(d, MetricKind::VramPercent, "0", 55, 0, gpu(0))},
         {},
         {},
         55,
         0},
        {"no VRAM, no figure",
         {value(d, MetricKind::VramPercent, "1", 90, 0, gpu(1, false)),
          value(d, MetricKind::VramPercent, "0", 40, 0, gpu(0))},
         {},
         {},
         40,
         0},
        {"no GPU, no figure", {value(d, MetricKind::VramPercent, "0", 40)}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        auto r = latest::readings(c.values);
        // A device gets its entry even when none of its values yields a figure, as in the last
        // case. The ASSERT stops the test before at() could throw for a missing one.
        ASSERT_EQ(r.size(), 1U) << c.name;
        const Readings& got = r.at(d);
        EXPECT_EQ(got.disk_percent, c.disk) << c.name;
        EXPECT_EQ(got.disk_mount, c.mount) << c.name;
        EXPECT_EQ(got.vram_percent, c.vram) << c.name;
        EXPECT_EQ(got.vram_gpu ? std::optional<int>(got.vram_gpu->index) : std::nullopt,
                  c.vram_index)
            << c.name;
    }
}

TEST(Readings, TakesTheNewestInstantAndLeavesUnsampledFiguresOut) {
    const DeviceId a = DeviceId::make();
    const DeviceId b = DeviceId::make();
    auto r = latest::readings({value(a, MetricKind::MemoryPercent, "", 30, 10),
                               value(a, MetricKind::CpuPercent, "", 12, 40),
                               value(b, MetricKind::CpuPercent, "", 5, 7)});
    ASSERT_EQ(r.size(), 2U);
    // The reading bears the newest instant among its values, 40, although the memory figure dates
    // from 10 and is still reported.
    EXPECT_EQ(text(r.at(a).at), text(at(40)));
    EXPECT_EQ(r.at(a).cpu_percent, 12);
    EXPECT_EQ(r.at(a).memory_percent, 30);
    EXPECT_EQ(r.at(b).memory_percent, std::nullopt);
    EXPECT_EQ(r.at(b).disk_mount, std::nullopt);
    EXPECT_EQ(r.at(b).other_drives, 0);
}

TEST(Readings, CountsTheDrivesThatDoNotHoldTheDiskMount) {
    const DeviceId with_disk = DeviceId::make();
    const DeviceId without_disk = DeviceId::make();
    const DeviceId unknown = DeviceId::make();
    auto r = latest::readings({value(with_disk, MetricKind::DiskPercent, "/data", 50),
                               value(without_disk, MetricKind::CpuPercent, "", 5),
                               value(unknown, MetricKind::DiskPercent, "/", 5)});
    const std::vector<Drive> three = {{"sda", DriveKind::Ssd, 1, {"/"}},
                                      {"sdb", DriveKind::Hdd, 1, {"/data"}},
                                      {"sdc", DriveKind::Hdd, 1, {}}};
    // The counts are written into the readings in place. "/data" is on sdb, which leaves sda and
    // sdc, so 2. With no disk mount known nothing is held back, so all 3 count, the unmounted sdc
    // included. The device that has no drive list keeps its 0.
    latest::count_other_drives(r, {{with_disk, three}, {without_disk, three}});
    EXPECT_EQ(r.at(with_disk).other_drives, 2);
    EXPECT_EQ(r.at(without_disk).other_drives, 3);
    EXPECT_EQ(r.at(unknown).other_drives, 0);
}

TEST(ChartWindow, CoversTheCurrentBinAndTheWholeOnesBefore) {
    // 2026-03-10 12:34:56 UTC
    const Instant now{std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h + 34min + 56s};
    struct Case {
        MetricRange range;
        const char* from;
        bool hourly;
    };
    // The hour is the current minute, 12:34, and the 59 before it, hence 11:35. The day starts at
    // the first ten-minute mark after 12:34:56 a day back, and the week at the first full hour
    // after that time a week back. Starting exactly one span back would cut the first bin short.
    for (const Case& c : {Case{MetricRange::Hour, "2026-03-10T11:35:00+00:00", false},
                          Case{MetricRange::Day, "2026-03-09T12:40:00+00:00", false},
                          Case{MetricRange::Week, "2026-03-03T13:00:00+00:00", true}}) {
        const ChartWindow w = range::window(c.range, now);
        EXPECT_EQ(text(w.from), c.from);
        // The window ends at the present itself and not at the end of the current bin.
        EXPECT_EQ(text(w.to), "2026-03-10T12:34:56+00:00");
        EXPECT_EQ(w.hourly, c.hourly);
    }
    const Instant noon{std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h};
    // At exactly 12:00 the minute that has just begun already counts as the current one, so the
    // first of the 60 is 11:01 and not 11:00.
    EXPECT_EQ(text(range::window(MetricRange::Hour, noon).from), "2026-03-10T11:01:00+00:00");
}

TEST(ChartSeries, GroupsRowsBySeriesAndLabelsGpus) {
    const MetricSeriesId cpu = MetricSeriesId::make();
    const MetricSeriesId g1 = MetricSeriesId::make();
    const MetricSeriesId g0 = MetricSeriesId::make();
    using Row = store::chart::ChartRow;
    // The two CPU rows share a series id and must become one series with two points. GPU 1 stands
    // before GPU 0 to show that series come out in the order of their rows, not sorted by index.
    const std::vector<Row> rows = {
        Row{cpu, "cpu_percent", "", std::nullopt, std::nullopt, at(0), 1, 0, 2},
        Row{cpu, "cpu_percent", "", std::nullopt, std::nullopt, at(60), 3, 2, 4},
        Row{g1, "gpu_percent", "1", 1, "RTX", at(0), 5, 5, 5},
        Row{g0, "gpu_percent", "0", 0, std::nullopt, at(0), 6, 6, 6},
    };
    auto series = store::rows::chart_of(rows);
    ASSERT_TRUE(series.has_value());
    ASSERT_EQ(series->size(), 3U);
    EXPECT_EQ((*series)[0].label, "");
    EXPECT_EQ((*series)[0].gpu_index, std::nullopt);
    EXPECT_EQ((*series)[0].points.size(), 2U);
    EXPECT_EQ((*series)[1].label, "GPU 1 RTX");
    EXPECT_EQ((*series)[2].label, "GPU 0");
    // An empty card name counts as no name, so no space is left hanging after the index.
    EXPECT_EQ(gpu_label::chart_label("1", 1, std::string()), "GPU 1");

    // One kind that cannot be read fails the whole call, so a damaged row is reported and not
    // silently missing from the chart.
    auto unknown = store::rows::chart_of({Row{cpu, "CPU_PERCENT", "", {}, {}, at(0), 1, 1, 1}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(describe(unknown.error()), "a stored metric row cannot be read");
}

TEST(StoredWords, MatchExactlyAndInOrder) {
    EXPECT_EQ(metric_kind_from_str("cpu_percent"), MetricKind::CpuPercent);
    EXPECT_EQ(metric_kind_from_str("disk_busy_percent"), MetricKind::DiskBusyPercent);
    EXPECT_EQ(graphql_name(MetricKind::Load15), "LOAD_15");
    // Matching neither folds case nor trims, and the empty word matches nothing.
    for (const char* damaged : {"CPU_PERCENT", "cpu-percent", " cpu_percent", ""}) {
        EXPECT_EQ(metric_kind_from_str(damaged), std::nullopt) << damaged;
    }
    EXPECT_EQ(gpu_vendor_from_str("nvidia"), GpuVendor::Nvidia);
    EXPECT_EQ(gpu_vendor_from_str("NVIDIA"), std::nullopt);
    EXPECT_EQ(gpu_vendor_from_str("Apple"), std::nullopt);
    // The API's words are upper case and the stored ones lower case, and neither reader accepts
    // the other's spelling.
    EXPECT_EQ(metric_range_from_graphql("hour"), std::nullopt);
    EXPECT_EQ(metric_range_from_graphql("WEEK"), MetricRange::Week);
}

TEST(StorageView, OrdersDrivesThenLooseMountsThenUnmountedDrives) {
    const DeviceId d = DeviceId::make();
    const std::vector<Drive> drives = {{"sda", DriveKind::Nvme, 500, {"/"}},
                                       {"sdb", DriveKind::Hdd, 900, {}}};
    // The loose mount is listed before "/", so the expected order cannot come from the values.
    // "/only-bytes" has no percentage and "gone" names no known drive, and neither may add an
    // entry.
    const std::vector<Latest> values = {
        value(d, MetricKind::DiskPercent, "/mnt/nfs", 25),
        value(d, MetricKind::DiskBytes, "/mnt/nfs", 50'000'000'000.0),
        value(d, MetricKind::DiskPercent, "/", 0),
        value(d, MetricKind::DiskBytes, "/", 10),
        value(d, MetricKind::DiskBytes, "/only-bytes", 10),
        value(d, MetricKind::DiskReadBps, "sdb", 7),
        value(d, MetricKind::DiskReadBps, "gone", 9),
    };
    const Storage s = storage::storage(drives, values);
    ASSERT_EQ(s.drives.size(), 3U);
    EXPECT_EQ(s.drives[0].name, "sda");
    EXPECT_TRUE(s.drives[0].mounted);
    ASSERT_EQ(s.drives[0].mounts.size(), 1U);
    EXPECT_EQ(s.drives[0].mounts[0].used_bytes, 10);
    // The size is worked out from the used bytes and the percentage, and at 0 percent there is
    // nothing to divide by, so it stays empty.
    EXPECT_EQ(s.drives[0].mounts[0].size_bytes, std::nullopt);  // at 0 percent
    // A mount that no drive claims is shown as a drive without a name, holding just that mount.
    EXPECT_EQ(s.drives[1].name, std::nullopt);
    EXPECT_TRUE(s.drives[1].mounted);
    EXPECT_EQ(s.drives[1].mounts[0].path, "/mnt/nfs");
    // 50,000,000,000 bytes used at 25 percent make a size of 200,000,000,000.
    EXPECT_EQ(s.drives[1].size_bytes, 200'000'000'000.0);
    EXPECT_EQ(s.drives[1].read_bps, std::nullopt);
    // sdb comes second in the drive list but last here because nothing is mounted on it. It still
    // keeps its own size and its read rate.
    EXPECT_EQ(s.drives[2].name, "sdb");
    EXPECT_FALSE(s.drives[2].mounted);
    EXPECT_TRUE(s.drives[2].mounts.empty());
    EXPECT_EQ(s.drives[2].read_bps, 7);
    EXPECT_EQ(s.drives[2].size_bytes, 900);

    EXPECT_TRUE(storage::storage({}, {}).drives.empty());
}

}  // namespace
}  // namespace hub::fleet::metrics
