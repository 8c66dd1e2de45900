/*
 * Checks the rules that tie a metric kind to its label, GPU index and value. The class of a kind
 * decides what may go with it: SeriesKey::make applies that to keys, while Sample::make and
 * Sample::gpu apply it to measured values and also cap or refuse the number. The factories return
 * an empty optional on refusal, so the tables compare presence first and contents afterwards.
 */
#include "agent_core/points.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace agent_core::points {
namespace {

TEST(MetricKind, WordsRoundTripInOrder) {
    EXPECT_EQ(as_str(MetricKind::CpuPercent), "cpu_percent");
    EXPECT_EQ(as_str(MetricKind::GpuMemoryBytes), "gpu_memory_bytes");
    EXPECT_EQ(as_str(MetricKind::DiskBusyPercent), "disk_busy_percent");
    // The cast relies on the kinds being numbered from 0 to kMetricKinds - 1 without gaps. A kind
    // whose word is missing from either direction of the mapping fails here.
    for (std::size_t i = 0; i < kMetricKinds; ++i) {
        const auto kind = static_cast<MetricKind>(i);
        EXPECT_EQ(metric_kind_from_str(as_str(kind)), kind);
    }
    EXPECT_EQ(metric_kind_from_str("CPU_PERCENT"), std::nullopt);
    EXPECT_EQ(metric_kind_from_str("gpu"), std::nullopt);
}

// The GPU and labelled classes may not overlap, whereas percent cuts across them: DiskBusyPercent
// is both labelled and a percentage.
TEST(MetricKind, ClassesHoldTheirKinds) {
    int gpus = 0, labelled = 0, percents = 0;
    for (std::size_t i = 0; i < kMetricKinds; ++i) {
        const auto kind = static_cast<MetricKind>(i);
        gpus += is_gpu(kind);
        labelled += is_labelled(kind);
        percents += is_percent(kind);
        EXPECT_FALSE(is_gpu(kind) && is_labelled(kind)) << as_str(kind);
    }
    // The totals catch a kind that slips into or out of a class unnoticed. Adding a kind to one of
    // these classes means changing its total here as well.
    EXPECT_EQ(gpus, 6);
    EXPECT_EQ(labelled, 7);
    EXPECT_EQ(percents, 6);
    EXPECT_TRUE(is_gpu(MetricKind::GpuPercent));
    EXPECT_TRUE(is_gpu(MetricKind::GpuMemoryBytes));
    EXPECT_FALSE(is_gpu(MetricKind::DiskReadBps));
    EXPECT_TRUE(is_labelled(MetricKind::DiskBusyPercent));
    EXPECT_TRUE(is_percent(MetricKind::DiskBusyPercent));
    EXPECT_FALSE(is_percent(MetricKind::MemoryBytes));
}

// A labelled kind needs a label and takes no index, a GPU kind needs an index and takes no label,
// and CpuPercent takes neither. An extra part is refused, not ignored.
TEST(SeriesKey, AdmitsLabelAndIndexOnlyWhereTheKindHasThem) {
    struct Case {
        MetricKind kind;
        std::optional<std::string> label;
        std::optional<std::uint8_t> gpu;
        bool admitted;
    };
    // Index 63 is the highest admitted, and a label may be 128 bytes of plain letters but not 129.
    // The bytes c2 85 encode the control character U+0085, so looking for ASCII controls alone
    // would miss it, while c3 a9 is an ordinary accented letter and passes.
    const std::vector<Case> cases{
        {MetricKind::DiskPercent, std::nullopt, std::nullopt, false},
        {MetricKind::CpuPercent, "x", std::nullopt, false},
        {MetricKind::CpuPercent, std::nullopt, std::nullopt, true},
        {MetricKind::CpuPercent, std::nullopt, 0, false},
        {MetricKind::GpuPercent, std::nullopt, 63, true},
        {MetricKind::GpuPercent, std::nullopt, 64, false},
        {MetricKind::GpuPercent, std::nullopt, std::nullopt, false},
        {MetricKind::GpuPercent, "0", 0, false},
        {MetricKind::NetworkInBps, std::string(129, 'e'), std::nullopt, false},
        {MetricKind::NetworkInBps, std::string(128, 'e'), std::nullopt, true},
        {MetricKind::NetworkInBps, "eth\t0", std::nullopt, false},
        {MetricKind::NetworkInBps, "eth\x7f", std::nullopt, false},
        {MetricKind::NetworkInBps, "eth\xc2\x85", std::nullopt, false},
        {MetricKind::NetworkInBps, "\xc3\xa9th0", std::nullopt, true},
        {MetricKind::NetworkInBps, "", std::nullopt, false},
        {MetricKind::DiskBytes, "/", std::nullopt, true},
        {MetricKind::DiskReadBps, "nvme0n1", 1, false},
    };
    for (const Case& c : cases) {
        auto key = SeriesKey::make(c.kind, c.label, c.gpu);
        EXPECT_EQ(key.has_value(), c.admitted)
            << as_str(c.kind) << " " << c.label.value_or("(none)") << " "
            << (c.gpu ? std::to_string(*c.gpu) : "(none)");
        // An admitted key holds the label and index exactly as given, with nothing trimmed or
        // filled in.
        if (key) {
            EXPECT_EQ(key->label, c.label);
            EXPECT_EQ(key->gpu, c.gpu);
        }
    }
}

TEST(SeriesKey, OrdersByKindThenLabelBytesThenIndex) {
    // The result of make is dereferenced without a check, so this helper may be called only with
    // combinations that SeriesKey::make admits.
    const auto key = [](MetricKind k, std::optional<std::string> l, std::optional<std::uint8_t> g) {
        return *SeriesKey::make(k, std::move(l), g);
    };
    std::vector<SeriesKey> keys{
        key(MetricKind::GpuPercent, std::nullopt, 2),
        key(MetricKind::DiskPercent, "/var", std::nullopt),
        key(MetricKind::DiskPercent, "/\xc3\xa9", std::nullopt),
        key(MetricKind::GpuPercent, std::nullopt, 1),
        key(MetricKind::DiskPercent, "/", std::nullopt),
        key(MetricKind::CpuPercent, std::nullopt, std::nullopt),
    };
    // The kind decides first, so CpuPercent leads although it was added last. Within a kind a
    // prefix comes before the longer label, "/" before "/var", and GPU indexes compare as numbers.
    std::sort(keys.begin(), keys.end());
    const std::vector<SeriesKey> want{
        key(MetricKind::CpuPercent, std::nullopt, std::nullopt),
        key(MetricKind::DiskPercent, "/", std::nullopt),
        key(MetricKind::DiskPercent, "/var", std::nullopt),
        // bytewise: 0xc3 sorts after every ASCII letter
        key(MetricKind::DiskPercent, "/\xc3\xa9", std::nullopt),
        key(MetricKind::GpuPercent, std::nullopt, 1),
        key(MetricKind::GpuPercent, std::nullopt, 2),
    };
    EXPECT_EQ(keys, want);
}

// Percentages above 100 are capped, so 100.5 is stored as 100, while byte counts such as 1e15 pass
// through unchanged. Negative, infinite and NaN values are refused. So is -0.0, which compares
// equal to 0, so a plain test for value < 0 would let it through.
TEST(Sample, AppliesTheValueRules) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        MetricKind kind;
        double value;
        std::optional<double> stored;
    };
    const std::vector<Case> cases{
        {MetricKind::CpuPercent, 100.5, 100},
        {MetricKind::DiskBusyPercent, 250, 100},
        {MetricKind::CpuPercent, 0, 0},
        {MetricKind::MemoryBytes, 1e15, 1e15},
        {MetricKind::MemoryBytes, -0.0, std::nullopt},
        {MetricKind::MemoryBytes, -1, std::nullopt},
        {MetricKind::UptimeSeconds, inf, std::nullopt},
        {MetricKind::Load1, nan, std::nullopt},
        {MetricKind::Load1, -nan, std::nullopt},
        {MetricKind::GpuPercent, 10, std::nullopt},
        {MetricKind::GpuMemoryBytes, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        // GPU kinds are refused here whatever the value, as they need an index and go through
        // Sample::gpu. The empty label is accepted even for DiskBusyPercent, unlike in
        // SeriesKey::make, which turns down an empty label.
        auto s = Sample::make(c.kind, "", c.value);
        ASSERT_EQ(s.has_value(), c.stored.has_value()) << as_str(c.kind) << " " << c.value;
        if (s) {
            EXPECT_EQ(s->value, *c.stored);
            EXPECT_EQ(s->gpu_index, std::nullopt);
        }
    }
    auto labelled = Sample::make(MetricKind::DiskPercent, "/srv data", 5);
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->label, "/srv data");
}

// Temperature and power have hard limits, 1000 and 10000, and a value beyond them is refused
// instead of lowered to the limit. A percentage is still capped: VramPercent 150 is stored as 100.
// Kinds that do not belong to a GPU are refused even with a valid index.
TEST(Sample, GpuSamplesBoundTemperatureAndPowerBeforeCapping) {
    struct Case {
        MetricKind kind;
        std::uint8_t index;
        double value;
        std::optional<double> stored;
    };
    const std::vector<Case> cases{
        {MetricKind::GpuTemperatureC, 0, 1000, 1000},
        {MetricKind::GpuTemperatureC, 0, 1000.5, std::nullopt},
        {MetricKind::GpuPowerW, 0, 10000, 10000},
        {MetricKind::GpuPowerW, 0, 10001, std::nullopt},
        {MetricKind::VramPercent, 0, 150, 100},
        {MetricKind::VramBytes, 7, 1e9, 1e9},
        {MetricKind::GpuPercent, 63, 1, 1},
        {MetricKind::GpuPercent, 64, 1, std::nullopt},
        {MetricKind::GpuPercent, 0, -1, std::nullopt},
        {MetricKind::CpuPercent, 0, 1, std::nullopt},
        {MetricKind::DiskReadBps, 0, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        auto s = Sample::gpu(c.kind, c.index, c.value);
        // The index is widened to int for the message because a stream prints std::uint8_t as a
        // character, not as a number.
        ASSERT_EQ(s.has_value(), c.stored.has_value())
            << as_str(c.kind) << " " << int{c.index} << " " << c.value;
        if (s) {
            EXPECT_EQ(s->value, *c.stored);
            // The index is kept twice, as a number and as decimal text in the label, so index 7
            // gives the label "7". The two have to agree.
            EXPECT_EQ(s->gpu_index, c.index);
            EXPECT_EQ(s->label, std::to_string(c.index));
        }
    }
}

}  // namespace
}  // namespace agent_core::points
