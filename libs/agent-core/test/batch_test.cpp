// A pushed batch: how it reads, and the rules by which it is taken whole or
// refused whole.

#include "agent_core/points/batch.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace agent_core::wire {

// A refusal reads as its wire name in a test's report.
void PrintTo(RefusalCode code, std::ostream* os) {
    *os << name(code);
}

}  // namespace agent_core::wire

namespace agent_core::points {

// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to sit in the
// namespace of its type.
void PrintTo(MetricKind kind, std::ostream* os) {
    *os << as_str(kind);
}

void PrintTo(const Summary& summary, std::ostream* os) {
    *os << "mean " << summary.mean;
    if (summary.max) {
        *os << ", max " << *summary.max;
    }
}

}  // namespace agent_core::points

namespace agent_core::readings::drives {

void PrintTo(DriveKind kind, std::ostream* os) {
    *os << as_str(kind);
}

}  // namespace agent_core::readings::drives

namespace {

using namespace agent_core::points;
using agent_core::wire::RefusalCode;
using namespace std::chrono;

// The same device as kId, which checked() passes to Batch::check, so a default Body belongs to the
// right device.
constexpr std::string_view kDevice = "0190a8e2-7c3b-7d4e-8f00-0123456789ab";
const agent_core::wire::Uuid kId = *agent_core::wire::parse_uuid(kDevice);
// 12:00:00 on a day.
const system_clock::time_point kNow = sys_days(2025y / March / 1) + 12h;

// A batch kept as pieces of raw JSON, so that a test can break one piece and leave the others
// valid. The defaults are accepted as they stand: one series and one point at exactly kNow.
struct Body {
    std::string device{kDevice};
    std::string series = R"([{"kind":"cpu_percent"}])";
    std::string points = R"([{"at":"2025-03-01T12:00:00Z","mean":[50]}])";
    // Pasted straight after the points, so it must be empty or begin with a comma.
    std::string extra;

    std::string text() const {
        return R"({"device":")" + device + R"(","series":)" + series + R"(,"points":)" + points +
               extra + "}";
    }
};

// A body that cannot be read is reported as Malformed, the same code that Batch::check can give. A
// Malformed outcome therefore does not tell which of the two steps refused; tests that care call
// Batch::read themselves.
std::expected<CheckedBatch, RefusalCode> checked(const Body& b) {
    auto batch = Batch::read(b.text());
    if (!batch) {
        return std::unexpected(RefusalCode::Malformed);
    }
    return Batch::check(std::move(*batch), kId, kNow);
}

// The code a check refused with, or nothing when it passed.
template <class T>
std::optional<RefusalCode> refusal(const std::expected<T, RefusalCode>& result) {
    return result ? std::nullopt : std::optional(result.error());
}

// Nothing means that the batch was both read and accepted.
std::optional<RefusalCode> outcome(const Body& b) {
    auto c = checked(b);
    if (c) {
        return std::nullopt;
    }
    return c.error();
}

// mean and max are the insides of JSON lists, so "5,-3" becomes [5,-3]. An empty max leaves the
// member out, whereas "null" sends [null]. The date is fixed to the day of kNow, and only the time
// varies.
std::string point(std::string_view at, std::string_view mean, std::string_view max = "") {
    std::string p =
        R"({"at":"2025-03-01T)" + std::string(at) + R"(Z","mean":[)" + std::string(mean) + "]";
    if (!max.empty()) {
        p += R"(,"max":[)" + std::string(max) + "]";
    }
    return p + "}";
}

// The labels /m0, /m1 and so on keep the series distinct, so only their number can break a rule.
std::string series_of(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        s += (i ? "," : "") + std::string(R"({"kind":"disk_percent","label":"/m)") +
             std::to_string(i) + "\"}";
    }
    return s + "]";
}

// Builds n points ten seconds apart, the last one at kNow. 360 points start at 11:00:10 and 361 at
// 11:00:00, both inside the accepted hour, so 361 can fail only on the count. n must be at least
// 1, because n - 1 would wrap around at zero.
std::string points_of(std::size_t n) {
    std::string s = "[";
    auto start = floor<seconds>(kNow) - seconds(10 * (n - 1));
    for (std::size_t i = 0; i < n; ++i) {
        s += (i ? "," : "") + std::string(R"({"at":")") +
             agent_core::wire::times::serialize(start + seconds(10 * i)) + R"(","mean":[1]})";
    }
    return s + "]";
}

// Times from one hour before now to one minute after are accepted, both ends included, and one
// point outside refuses the whole batch as OutOfRange. A time off the ten-second grid, a repeated
// time or a step backwards is Malformed instead.
TEST(BatchCheck, TimeWindowAndGrid) {
    struct Case {
        std::string points;
        std::optional<RefusalCode> code;
    } cases[] = {
        {"[" + point("11:00:00", "1") + "]", std::nullopt},
        {"[" + point("10:59:50", "1") + "," + point("12:00:00", "1") + "]",
         RefusalCode::OutOfRange},
        {"[" + point("12:01:00", "1") + "]", std::nullopt},
        {"[" + point("12:01:10", "1") + "]", RefusalCode::OutOfRange},
        {"[" + point("12:00:05", "1") + "]", RefusalCode::Malformed},
        {"[" + point("12:00:00", "1") + "," + point("12:00:00", "1") + "]", RefusalCode::Malformed},
        {"[" + point("12:00:10", "1") + "," + point("12:00:00", "1") + "]", RefusalCode::Malformed},
        {"[]", RefusalCode::Malformed},
        {points_of(360), std::nullopt},
        {points_of(361), RefusalCode::Malformed},
    };
    for (const Case& c : cases) {
        Body b;
        b.points = c.points;
        // The message is cut short because the generated lists run to thousands of characters.
        EXPECT_EQ(outcome(b), c.code) << c.points.substr(0, 120);
    }
}

TEST(BatchCheck, TheWindowCountsTheFractionOfNowAndAnyYear) {
    Body b;
    b.points = "[" + point("11:00:00", "1") + "]";
    // Read by hand, since checked() always passes kNow and this case needs a later clock. Half a
    // second past noon makes the 11:00:00 point just over an hour old, so now must not be rounded
    // down to whole seconds.
    auto batch = Batch::read(b.text());
    ASSERT_TRUE(batch);
    EXPECT_EQ(refusal(Batch::check(std::move(*batch), kId, kNow + 500ms)), RefusalCode::OutOfRange);
    // A year far outside the clock's nanoseconds is only too old.
    b.points = R"([{"at":"0024-02-09T23:59:50Z","mean":[1]}])";
    // The batch was moved into the first check, so the next one has to be read afresh.
    batch = Batch::read(b.text());
    ASSERT_TRUE(batch);
    EXPECT_EQ(refusal(Batch::check(std::move(*batch), kId, kNow)), RefusalCode::OutOfRange);
}

TEST(BatchCheck, SeriesCountsAndDistinctness) {
    Body b;
    b.series = series_of(256);
    b.points = points_of(1);
    // One mean per series.
    std::string means;
    for (int i = 0; i < 256; ++i) {
        means += (i ? "," : "") + std::string("1");
    }
    b.points = "[" + point("12:00:00", means) + "]";
    EXPECT_EQ(outcome(b), std::nullopt);
    // One series past the limit. The point gets one more mean as well, so the lengths still agree
    // and only the count is wrong.
    b.series = series_of(257);
    b.points = "[" + point("12:00:00", means + ",1") + "]";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);
    b.series = "[]";
    // No means for no series: the lengths agree, so the refusal is for the empty series list
    // itself.
    b.points = "[" + point("12:00:00", "") + "]";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);

    // A kind outside the table is kept but ignored, whatever its values.
    b.series = R"([{"kind":"cpu_percent"},{"kind":"fan_rpm"}])";
    b.points = "[" + point("12:00:00", "5,-3") + "]";
    auto c = checked(b);
    ASSERT_TRUE(c);
    // Two means were sent, but only the one for cpu_percent is kept. The -3 does no harm because
    // its kind is ignored.
    EXPECT_EQ(c->points[0].values.size(), 1u);
    // Ignored kinds still have to be distinct.
    b.series = R"([{"kind":"fan_rpm"},{"kind":"fan_rpm"}])";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);
    // A label where the kind takes none, a GPU index of 64.
    b.series = R"([{"kind":"cpu_percent","label":"x"},{"kind":"fan_rpm"}])";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);
    b.series = R"([{"kind":"gpu_percent","gpu":64},{"kind":"fan_rpm"}])";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);
    // 256 does not fit in the eight bits that hold a GPU index. Narrowed before the range check,
    // it would turn into 0 and pass.
    b.series = R"([{"kind":"gpu_percent","gpu":256},{"kind":"fan_rpm"}])";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);
    // One mean fewer than the series.
    b.series = R"([{"kind":"fan_rpm"},{"kind":"fan_speed"}])";
    b.points = "[" + point("12:00:00", "1") + "]";
    EXPECT_EQ(outcome(b), RefusalCode::Malformed);
}

// Each case sends one series and one point. A max needs a mean and may not lie below it: 50 with
// 60 passes, while 60 with 50 and null with 50 do not. memory_percent refuses a max even when the
// two are in order. Negative zero is refused although plain 0 passes, and 1e400 is too large for a
// double.
TEST(BatchCheck, ValueRules) {
    struct Case {
        std::string kind;
        std::string mean;
        std::string max;
        bool ok;
    } cases[] = {
        {"memory_bytes", "0", "", true},
        {"memory_bytes", "-0.0", "", false},
        {"memory_bytes", "1e300", "", true},
        {"memory_bytes", "1e400", "", false},
        {"cpu_percent", "100.5", "", false},
        {"cpu_percent", "50", "60", true},
        {"cpu_percent", "60", "50", false},
        {"cpu_percent", "null", "50", false},
        {"cpu_percent", "50", "null", true},
        {"cpu_percent", "null", "", true},
        {"memory_percent", "50", "60", false},
        {"gpu_temperature_c", "1000", "", true},
        {"gpu_temperature_c", "1000.5", "", false},
        {"gpu_power_w", "10000", "", true},
        {"gpu_power_w", "10000.5", "", false},
        {"load_1", "-1", "", false},
        {"load_1", "\"1\"", "", false},
    };
    for (const Case& c : cases) {
        Body b;
        // The gpu_ kinds are sent with an index, so that these cases turn on the value and not on
        // a missing GPU.
        const bool gpu = c.kind.starts_with("gpu_");
        b.series = R"([{"kind":")" + c.kind + (gpu ? R"(","gpu":0})" : R"("})") + "]";
        b.points = "[" + point("12:00:00", c.mean, c.max) + "]";
        EXPECT_EQ(outcome(b), c.ok ? std::nullopt : std::optional(RefusalCode::Malformed))
            << c.kind << " " << c.mean << " " << c.max;
    }
}

TEST(BatchCheck, FirstBrokenRuleDecides) {
    // Breaks three rules at once: another device, a point two hours old and a value of 500
    // percent. The device is the one reported.
    Body b;
    b.device = "0190a8e2-7c3b-7d4e-8f00-000000000000";
    b.points = "[" + point("10:00:00", "500") + "]";
    EXPECT_EQ(outcome(b), RefusalCode::WrongDevice);
    Body stale;
    stale.points = "[" + point("10:00:00", "5") + "]";
    stale.extra = R"(,"inventory":{"architecture":"x86_64","os":"linux","osVersion":"",)"
                  R"("tools":[],"buildTargets":[]})";
    // The bad inventory wins over the point that is two hours old. With the inventory removed, the
    // same point is reported as OutOfRange.
    EXPECT_EQ(outcome(stale), RefusalCode::Malformed);
    stale.extra.clear();
    EXPECT_EQ(outcome(stale), RefusalCode::OutOfRange);
}

TEST(BatchCheck, GpusAndDrives) {
    // The % marks where the index goes; it is replaced as text, so an index can be any piece of
    // JSON.
    const std::string gpu = R"({"index":%,"name":"card","vendor":"nvidia","hasVram":true})";
    auto gpus = [&](std::vector<std::string> indexes) {
        std::string s = R"(,"gpus":[)";
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            std::string g = gpu;
            g.replace(g.find('%'), 1, indexes[i]);
            s += (i ? "," : "") + g;
        }
        return s + "]";
    };
    // Drives are named d0, d1 and so on, to stay distinct. Their kind, floppy, is not a known one,
    // which must not refuse the batch.
    auto drives = [](std::size_t n, std::string_view size = "1", std::string_view mount = "/") {
        std::string s = R"(,"drives":[)";
        for (std::size_t i = 0; i < n; ++i) {
            s += (i ? "," : "") + std::string(R"({"name":"d)") + std::to_string(i) +
                 R"(","kind":"floppy","sizeBytes":)" + std::string(size) + R"(,"mounts":[")" +
                 std::string(mount) + R"("]})";
        }
        return s + "]";
    };
    // The cases sit on both sides of each limit: GPU index 63 and 64, 32 drives and 33, and a size
    // of 2^63 - 1 and one more. The last size is 2^64, which does not fit even an unsigned 64-bit
    // integer. Vendors are matched by exact case, a mount without a leading slash is refused, and
    // a null member counts as absent.
    struct Case {
        std::string extra;
        std::optional<RefusalCode> code;
    } cases[] = {
        {gpus({"0", "63"}), std::nullopt},
        {gpus({"64"}), RefusalCode::Malformed},
        {gpus({"1", "1"}), RefusalCode::Malformed},
        {R"(,"gpus":[{"index":0,"name":"i","vendor":"intel","hasVram":true}])",
         RefusalCode::Malformed},
        {R"(,"gpus":[{"index":0,"name":"a","vendor":"apple","hasVram":false}])", std::nullopt},
        {R"(,"gpus":[{"index":0,"name":"n","vendor":"Nvidia","hasVram":true}])",
         RefusalCode::Malformed},
        {R"(,"gpus":[{"index":0,"name":"n","vendor":{"amd":null},"hasVram":true}])", std::nullopt},
        {R"(,"gpus":[{"index":0,"name":"","vendor":"amd","hasVram":true}])",
         RefusalCode::Malformed},
        {drives(32), std::nullopt},
        {drives(33), RefusalCode::Malformed},
        {drives(1, "1", "mnt"), RefusalCode::Malformed},
        {drives(1, "9223372036854775807"), std::nullopt},
        {drives(1, "9223372036854775808"), RefusalCode::Malformed},
        {drives(1, "18446744073709551616"), RefusalCode::Malformed},
        {R"(,"gpus":null,"drives":null,"inventory":null)", std::nullopt},
    };
    for (const Case& c : cases) {
        Body b;
        b.extra = c.extra;
        EXPECT_EQ(outcome(b), c.code) << c.extra;
    }
    Body b;
    b.extra = drives(1) + R"(,"gpus":[])";
    auto c = checked(b);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->drives);
    // The unknown kind floppy comes out as Disk.
    EXPECT_EQ((*c->drives)[0].kind, agent_core::readings::drives::DriveKind::Disk);
    ASSERT_TRUE(c->gpus);
    // An empty list that was sent stays distinct from a list that was not: here gpus is present
    // and empty, while the body below leaves it unset.
    EXPECT_TRUE(c->gpus->empty());
    Body none;
    auto without = checked(none);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->gpus);
    EXPECT_FALSE(without->drives);
}

// Means and maxes belong to the series at the same position, and a null mean leaves that series
// out of the point. The first point thus keeps network and CPU, the second network and GPU 3.
TEST(BatchCheck, AcceptedPointsHoldTheValuesByKey) {
    Body b;
    b.series = R"([{"kind":"network_in_bps","label":"eth0"},{"kind":"cpu_percent"},)"
               R"({"kind":"gpu_percent","gpu":3}])";
    b.points = "[" + point("11:59:50", "10,20,null", "null,30,null") + "," +
               point("12:00:00", "11,null,40") + "]";
    auto c = checked(b);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->points.size(), 2u);
    const auto& first = c->points[0].values;
    ASSERT_EQ(first.size(), 2u);
    // The values are ordered by key and not as sent: network_in_bps came first in the series, yet
    // cpu_percent is at the front.
    EXPECT_EQ(first.begin()->first.kind, MetricKind::CpuPercent);
    EXPECT_EQ(first.begin()->second, (Summary{20, 30.0}));
    const auto& second = c->points[1].values;
    ASSERT_EQ(second.size(), 2u);
    // The GPU key sorts last, so rbegin finds it; its max is empty because this point sent none.
    EXPECT_EQ(second.rbegin()->first.gpu, std::optional<std::uint8_t>(3));
    EXPECT_EQ(second.rbegin()->second, (Summary{40, std::nullopt}));
}

TEST(BatchRead, FollowsTheReadingRules) {
    Body b;
    // Gives device a second time, which is refused, whereas the repeated unknown key below is
    // ignored.
    b.extra = R"(,"device":"x")";
    EXPECT_FALSE(Batch::read(b.text()));
    b.extra = R"(,"unknown":1,"unknown":[[]])";
    EXPECT_TRUE(Batch::read(b.text()));
    b.device = "not a uuid";
    b.extra.clear();
    // A bad device id already fails in read, before check could compare it with the expected one.
    EXPECT_FALSE(Batch::read(b.text()));
    // The same batch written as arrays, with fields matched by position and null standing for each
    // optional one.
    EXPECT_TRUE(Batch::read(R"([")" + std::string(kDevice) +
                            R"(",[["cpu_percent",null,null]],[["2025-03-01T12:00:00Z",[1],null]],)"
                            R"(null,null,null])"));
    // Three elements instead of six: the optional fields are missing rather than sent as null.
    EXPECT_FALSE(Batch::read(R"([")" + std::string(kDevice) + R"(",[],[]])"));
}

TEST(DriveFrom, LeavesOutADriveOfSizeZero) {
    EXPECT_FALSE(
        drive_from(BatchDrive{"mmcblk0", agent_core::readings::drives::DriveKind::Disk, 0, {}}));
    // Five bytes are enough to be kept, so it is zero that is left out and not merely a small
    // size.
    auto d = drive_from(BatchDrive{"sda", agent_core::readings::drives::DriveKind::Ssd, 5, {"/"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size_bytes, 5u);
}

}  // namespace
