/*
 * Checks the words and stored rows through which drives and graphics vendors are read back.
 * Parsing is exact, so a word in another case or with a trailing space gives an empty optional. A
 * stored drive passes through that word parser and a size check before it becomes a typed value,
 * and drives can then be parted by whether they have mounts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/gpu.hpp"

namespace agent_core::readings {
namespace {

using drives::Drive;
using drives::DriveKind;
using drives::DriveRow;

TEST(DriveKind, ParsesOnlyTheExactWords) {
    EXPECT_EQ(drives::drive_kind_from_str("nvme"), DriveKind::Nvme);
    EXPECT_EQ(drives::drive_kind_from_str("ssd"), DriveKind::Ssd);
    EXPECT_EQ(drives::drive_kind_from_str("hdd"), DriveKind::Hdd);
    EXPECT_EQ(drives::drive_kind_from_str("disk"), DriveKind::Disk);
    for (const char* word : {"NVMe", "SSD", "Disk", "", "disk "}) {
        EXPECT_EQ(drives::drive_kind_from_str(word), std::nullopt) << word;
    }
    EXPECT_EQ(drives::as_str(DriveKind::Hdd), "hdd");
}

TEST(Drive, ReadsAStoredRowOrRefusesIt) {
    struct Case {
        const char* kind;
        std::int64_t size;
        bool readable;
    };
    // The row's size is signed but the drive's is unsigned, so -1 must be refused or it would turn
    // into 18446744073709551615. Zero and the largest int64 both fit. The other two refusals come
    // from the kind word alone.
    const std::vector<Case> cases{
        {"nvme", 512110190592, true}, {"ssd", 0, true},
        {"disk", INT64_MAX, true},    {"SSD", 1, false},
        {"hdd", -1, false},           {"tape", 1, false},
    };
    for (const Case& c : cases) {
        auto d = Drive::try_from(DriveRow{"sda", c.kind, c.size, {"/", "/boot"}});
        ASSERT_EQ(d.has_value(), c.readable) << c.kind << " " << c.size;
        if (d) {
            EXPECT_EQ(d->name, "sda");
            EXPECT_EQ(d->size_bytes, static_cast<std::uint64_t>(c.size));
            EXPECT_EQ(d->mounts, (std::vector<std::string>{"/", "/boot"}));
        }
    }
}

TEST(Drive, SplitByMountsKeepsOrder) {
    const Drive a{"a", DriveKind::Ssd, 1, {"/"}};
    const Drive b{"b", DriveKind::Hdd, 2, {}};
    const Drive c{"c", DriveKind::Nvme, 3, {"/srv"}};
    // The unmounted drive stands between the two mounted ones, so a and c must close up without
    // changing places.
    auto split = drives::split_by_mounts({a, b, c});
    EXPECT_EQ(split.mounted, (std::vector<Drive>{a, c}));
    EXPECT_EQ(split.unmounted, (std::vector<Drive>{b}));
}

TEST(GpuVendor, WordsRoundTripExactly) {
    using gpu::GpuVendor;
    for (GpuVendor v : {GpuVendor::Nvidia, GpuVendor::Amd, GpuVendor::Intel, GpuVendor::Apple}) {
        EXPECT_EQ(gpu::gpu_vendor_from_str(gpu::as_str(v)), v);
    }
    // The round trip above would pass with any four distinct words; this pins one actual spelling.
    EXPECT_EQ(gpu::as_str(GpuVendor::Apple), "apple");
    EXPECT_EQ(gpu::gpu_vendor_from_str("NVIDIA"), std::nullopt);
}

}  // namespace
}  // namespace agent_core::readings
