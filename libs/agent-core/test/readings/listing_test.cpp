/*
 * Checks how lsblk's JSON becomes a list of drives. A document of the wrong shape is refused whole
 * with an error, while a well-formed node that is not a usable disk is merely left out. Mounts are
 * gathered from the disk and the partitions below it. Both drives and mounts come out sorted,
 * without duplicates and cut to 32. The helpers build small documents around the one detail that a
 * case varies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixtures/debian.hpp"
#include "agent_core/readings/drives.hpp"

namespace agent_core::readings::drives {
namespace {

// The padding to two digits makes text order agree with number order, /m09 before /m10, which the
// sorted results further down rely on.
std::string fmt_mount(int k) {
    return std::string("/m") + (k < 10 ? "0" : "") + std::to_string(k);
}

// The nodes are raw JSON that the caller has already joined with commas. An empty string makes an
// empty but valid device list.
std::string listing(const std::string& nodes) {
    return R"({"blockdevices": [)" + nodes + "]}";
}

// The extra text is spliced in directly after the size, so it must be empty or begin with a comma.
std::string disk(const std::string& name, const std::string& more = "") {
    return R"({"name": ")" + name + R"(", "type": "disk", "size": 1000)" + more + "}";
}

TEST(Listing, ReadsBothFormsOfThisMachinesLsblk) {
    // The two fixtures differ in whether a node has a list of mountpoints or a single mountpoint,
    // and both must give the same drive.
    for (auto output : {fixtures::kLsblkMountpoints, fixtures::kLsblkMountpoint}) {
        auto got = drives(output);
        ASSERT_TRUE(got.has_value()) << got.error().reason;
        // zram0 (size 0) is no drive; /run/netns is the system's own mount.
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0], (Drive{"vda", DriveKind::Hdd, 274877906944, {"/"}}));
    }
}

// Checks on type reach nested children and fields of nodes that would not become drives anyway. A
// repeated known key is an error, not a case of the last one winning, and so is text after the
// document.
TEST(Listing, RefusesADocumentOfTheWrongShape) {
    for (const std::string& bad : {
             std::string("{}"),
             std::string(R"({"blockdevices": [], "blockdevices": []})"),
             std::string(R"({"blockdevices": null})"),
             std::string("[]"),
             listing(R"({"name": "sda", "children": null})"),
             listing(R"({"name": "sda", "size": 1.5})"),
             listing(R"({"name": "sda", "size": -1})"),
             listing(R"({"name": "sda", "rota": [1]})"),
             listing(R"({"name": 7})"),
             listing(R"({"name": "sda", "mountpoints": [1]})"),
             listing(R"({"name": "sda", "name": "sdb"})"),
             listing(R"({"name": "sda", "children": [{"size": {}}]})"),
             listing("") + " x",
         }) {
        EXPECT_FALSE(drives(bad).has_value()) << bad;
    }
    // An empty device list is a success with no drives, which callers can tell apart from a
    // refused document.
    auto empty = drives(listing(""));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Keys the reader does not know are skipped whatever their value.
    EXPECT_TRUE(drives(listing(disk("sda", R"(, "model": {"x": [null]})"))).has_value());
}

TEST(Listing, MakesDrivesOfWholeDisksOnly) {
    struct Case {
        std::string node;
        std::optional<Drive> drive;
    };
    // Sizes run from 1 to 2^63 - 1, as a number or as text with blanks and a plus sign. Text "-5"
    // merely drops the disk, whereas the number -1 refuses the document. The names loop, ram and
    // zram are matched at the start, so myram stays. The name sd\ta holds a tab once the JSON is
    // decoded and is dropped. A transport of exactly "nvme" outranks rota; a rota other than a yes
    // or no form gives plain Disk.
    const std::vector<Case> cases{
        {disk("sda"), Drive{"sda", DriveKind::Disk, 1000, {}}},
        {R"({"name": "sda", "type": "disk", "size": " +1000 "})",
         Drive{"sda", DriveKind::Disk, 1000, {}}},
        {R"({"name": "sda", "type": "disk", "size": 0})", std::nullopt},
        {R"({"name": "sda", "type": "disk", "size": "-5"})", std::nullopt},
        {R"({"name": "sda", "type": "disk", "size": "+"})", std::nullopt},
        {R"({"name": "sda", "type": "disk", "size": true})", std::nullopt},
        {R"({"name": "sda", "type": "disk", "size": 9223372036854775808})", std::nullopt},
        {R"({"name": "sda", "type": "disk", "size": 9223372036854775807})",
         Drive{"sda", DriveKind::Disk, 9223372036854775807u, {}}},
        {R"({"name": "sda", "type": "disk"})", std::nullopt},
        {R"({"name": "sda", "type": "Disk", "size": 1})", std::nullopt},
        {R"({"name": "sda1", "type": "part", "size": 1})", std::nullopt},
        {disk("loop0"), std::nullopt},
        {disk("ram"), std::nullopt},
        {disk("zram1"), std::nullopt},
        {disk("myram"), Drive{"myram", DriveKind::Disk, 1000, {}}},
        {disk("sd\\ta"), std::nullopt},
        {disk("sda", R"(, "rota": true)"), Drive{"sda", DriveKind::Hdd, 1000, {}}},
        {disk("sda", R"(, "rota": "1")"), Drive{"sda", DriveKind::Hdd, 1000, {}}},
        {disk("sda", R"(, "rota": 1)"), Drive{"sda", DriveKind::Hdd, 1000, {}}},
        {disk("sda", R"(, "rota": " 0 ")"), Drive{"sda", DriveKind::Ssd, 1000, {}}},
        {disk("sda", R"(, "rota": false)"), Drive{"sda", DriveKind::Ssd, 1000, {}}},
        {disk("sda", R"(, "rota": "true")"), Drive{"sda", DriveKind::Disk, 1000, {}}},
        {disk("sda", R"(, "rota": 2)"), Drive{"sda", DriveKind::Disk, 1000, {}}},
        {disk("nvme0n1", R"(, "rota": true, "tran": "nvme")"),
         Drive{"nvme0n1", DriveKind::Nvme, 1000, {}}},
        {disk("nvme0n1", R"(, "rota": false, "tran": "NVMe")"),
         Drive{"nvme0n1", DriveKind::Ssd, 1000, {}}},
    };
    for (const Case& c : cases) {
        auto got = drives(listing(c.node));
        // Even a node that yields no drive must leave the document readable, so an unfit disk
        // cannot hide the others in the same listing.
        ASSERT_TRUE(got.has_value()) << c.node;
        if (c.drive) {
            ASSERT_EQ(got->size(), 1u) << c.node;
            EXPECT_EQ((*got)[0], *c.drive) << c.node;
        } else {
            EXPECT_TRUE(got->empty()) << c.node;
        }
    }
}

// Null entries, [SWAP] and paths under /run are not mounts to report, and /home is listed twice
// but kept once. Both the single and the list form count at every level, which is how /srv is
// found two levels below the disk.
TEST(Listing, GathersTheOperatorsMountsOfPartitions) {
    const std::string node =
        disk("sda", R"(, "mountpoints": [null, "/home", "[SWAP]", "/run/user/1000", "/home"],
                  "children": [
                    {"name": "sda1", "mountpoint": "/boot/efi",
                     "children": [{"name": "x", "mountpoints": ["/srv", null]}]},
                    {"name": "sda2", "mountpoints": [null]}
                  ])");
    auto got = drives(listing(node));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].mounts, (std::vector<std::string>{"/boot/efi", "/home", "/srv"}));

    // Nine levels below the disk is too deep; eight is not.
    auto nested = [](int depth) {
        std::string inner = R"({"name": "p", "mountpoint": "/deep"})";
        // The innermost node carries the mount, and each pass wraps it in one more parent. For a
        // depth of 8 the loop runs seven times, which puts /deep eight levels below the disk.
        for (int k = 1; k < depth; ++k) {
            inner = R"({"name": "p", "children": [)" + inner + "]}";
        }
        return disk("sda", R"(, "children": [)" + inner + "]");
    };
    EXPECT_EQ((*drives(listing(nested(8))))[0].mounts, std::vector<std::string>{"/deep"});
    // The drive itself is still reported when its tree goes too deep; what is missing is the mount
    // beyond the limit.
    EXPECT_TRUE((*drives(listing(nested(9))))[0].mounts.empty());

    std::string many;
    for (int k = 0; k < 40; ++k) {
        many += (k ? ", \"" : "\"") + fmt_mount(k) + "\"";
    }
    auto forty = drives(listing(disk("sda", R"(, "mountpoints": [)" + many + "]")));
    ASSERT_TRUE(forty.has_value());
    // Of /m00 to /m39 the first 32 are kept, so the list ends at /m31 and the surplus is dropped
    // without an error.
    ASSERT_EQ((*forty)[0].mounts.size(), 32u);
    EXPECT_EQ((*forty)[0].mounts.front(), "/m00");
    EXPECT_EQ((*forty)[0].mounts.back(), "/m31");
}

TEST(Listing, SortsKeepsTheFirstOfANameAndAtMost32) {
    auto twice = drives(listing(disk("sdb") + "," + disk("sda", R"(, "rota": true)") + "," +
                                disk("sda", R"(, "rota": false)")));
    ASSERT_TRUE(twice.has_value());
    ASSERT_EQ(twice->size(), 2u);
    // Of the two sda nodes the earlier one has rota true, so Hdd shows that the first was kept.
    EXPECT_EQ((*twice)[0], (Drive{"sda", DriveKind::Hdd, 1000, {}}));
    EXPECT_EQ((*twice)[1].name, "sdb");

    std::string nodes;
    // The names go in from d39 down to d00, so the result shows that sorting comes before the cut.
    // Cutting first would keep d39 to d08, and d00 would be lost.
    for (int k = 39; k >= 0; --k) {
        nodes += (nodes.empty() ? "" : ",") +
                 disk("d" + std::string(k < 10 ? "0" : "") + std::to_string(k));
    }
    auto forty = drives(listing(nodes));
    ASSERT_EQ(forty->size(), 32u);
    EXPECT_EQ(forty->front().name, "d00");
    EXPECT_EQ(forty->back().name, "d31");
}

}  // namespace
}  // namespace agent_core::readings::drives
