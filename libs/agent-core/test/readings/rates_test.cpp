/*
 * Checks how one reading, or two readings and the time between them, become metric samples. Direct
 * figures such as memory, load and disk use need one reading; processor counters, network traffic
 * and drive activity need growth since the previous one. Counters that fall, a zero interval or a
 * device without earlier figures yield no sample, not a zero. Label rules decide which mounts and
 * interfaces are reported, and whole vectors are compared where the order of samples matters.
 */
#include "agent_core/readings/rates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_core::readings {
namespace {

using namespace std::chrono_literals;
using points::MetricKind;
using points::Sample;
using K = MetricKind;

// Returns the first match, so a second sample with the same kind and label goes unnoticed here;
// tests that care also check the size or the whole vector. The empty default label suits figures
// of the whole machine.
std::optional<double> value_of(const std::vector<Sample>& samples, MetricKind kind,
                               std::string_view label = "") {
    for (const auto& s : samples) {
        if (s.kind == kind && s.label == label) {
            return s.value;
        }
    }
    return std::nullopt;
}

Reading with_cpu(std::uint64_t idle, std::uint64_t total) {
    Reading r;
    r.cpu = Cpu{Cpu::Times{idle, total}};
    return r;
}

TEST(Rates, CpuFromCountersNeedsAPreviousReadingAndTime) {
    const Reading before = with_cpu(100, 1000);
    struct Case {
        Reading now;
        Elapsed elapsed;
        std::optional<double> percent;
    };
    // Idle grows by 50 while the total grows by 100, so half the time was busy: 50 per cent. An
    // unchanged total would mean dividing by zero, and a falling total or idle count cannot be a
    // real interval, so those cases give nothing.
    const std::vector<Case> cases{
        {with_cpu(150, 1100), 30s, 50.0},        {with_cpu(150, 1000), 30s, std::nullopt},
        {with_cpu(150, 900), 30s, std::nullopt}, {with_cpu(90, 1100), 30s, std::nullopt},
        {with_cpu(150, 1100), 0s, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_of(rates::samples(&before, c.now, c.elapsed), K::CpuPercent), c.percent);
    }
    EXPECT_EQ(value_of(rates::samples(nullptr, with_cpu(150, 1100), 30s), K::CpuPercent),
              std::nullopt);
    // A ready-made busy percentage needs neither an earlier reading nor elapsed time.
    Reading busy;
    busy.cpu = Cpu{Cpu::Busy{37.5}};
    EXPECT_EQ(value_of(rates::samples(nullptr, busy, 0s), K::CpuPercent), 37.5);
}

TEST(Rates, MakesDirectSamplesInTheirOrder) {
    Reading r;
    // The second figure is held to the first: 2000 of 1000 is reported as 1000 bytes and 100 per
    // cent, not 200.
    r.memory = Memory{1000, 2000};
    r.uptime = 120.5;
    r.load = Load{0.5, 0.25, 0.125};
    // Just the first disk yields samples, 250 of 1000 being 25 per cent. The tmpfs is dropped for
    // its device although its mount would do, and the disk of size zero has no percentage to give.
    r.disks = {{"/dev/sda1", "/", 1000, 250, 750},
               {"tmpfs", "/home/x", 10, 1, 9},
               {"/dev/sda2", "/zero", 0, 0, 0}};
    const auto got = rates::samples(nullptr, r, 0s);
    const std::vector<Sample> want{
        *Sample::make(K::MemoryPercent, "", 100),   *Sample::make(K::MemoryBytes, "", 1000),
        *Sample::make(K::UptimeSeconds, "", 120.5), *Sample::make(K::Load1, "", 0.5),
        *Sample::make(K::Load5, "", 0.25),          *Sample::make(K::Load15, "", 0.125),
        *Sample::make(K::DiskPercent, "/", 25),     *Sample::make(K::DiskBytes, "/", 250),
    };
    EXPECT_EQ(got, want);
    Reading empty_memory;
    // A total of zero gives no memory sample at all, which avoids a division by zero.
    empty_memory.memory = Memory{0, 0};
    EXPECT_TRUE(rates::samples(nullptr, empty_memory, 0s).empty());
}

TEST(Labels, KeepsTheOperatorsMounts) {
    struct Case {
        const char* mount;
        bool kept;
    };
    // Prefixes match whole path components: /snap/core/1 is refused but /snapshots is kept, and
    // likewise /dev and /devices. /System/Volumes/Data is kept as an exact path, while a mount
    // below it is not.
    const std::vector<Case> cases{
        {"/", true},
        {"/boot/efi", true},
        {"/run/user/1000", false},
        {"/run", false},
        {"/snap/core/1", false},
        {"/snapshots", true},
        {"/System/Volumes/Data", true},
        {"/System/Volumes/Preboot", false},
        {"/System/Volumes/Data/home", false},
        {"/tmp/.mount_AppXYZ", false},
        {"/dev", false},
        {"/devices", true},
        {"/private/var/run/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(labels::is_operator_mount(c.mount), c.kept) << c.mount;
    }
    EXPECT_TRUE(labels::wanted_disk({"/dev/nvme0n1p1", "/boot/efi", 1, 1, 1}));
    EXPECT_FALSE(labels::wanted_disk({"tmpfs", "/home/x", 1, 1, 1}));
    EXPECT_FALSE(labels::wanted_disk({"/dev/loop3", "/mnt", 1, 1, 1}));
    EXPECT_FALSE(labels::wanted_interface({"lo", 0, 0}));
    EXPECT_FALSE(labels::wanted_interface({"lo0", 0, 0}));
    // Loopback is recognised by exact name, not by the prefix "lo".
    EXPECT_TRUE(labels::wanted_interface({"lo1", 0, 0}));
}

TEST(Labels, KeepsTheFirstOfAMountAndThe32Smallest) {
    std::vector<Disk> disks{{"/dev/b", "/data", 10, 1, 9}, {"/dev/a", "/data", 10, 5, 5}};
    auto two = rates::samples(nullptr, Reading{.disks = disks}, 0s);
    // The used figure 1 comes from /dev/b, listed first, although /dev/a sorts before it. The two
    // samples are the percentage and the bytes of that single disk.
    EXPECT_EQ(value_of(two, K::DiskBytes, "/data"), 1.0);
    EXPECT_EQ(two.size(), 2u);

    std::vector<Disk> forty;
    // Built from 39 down to 0, so that keeping the first 32 as given would fail. The leading zero
    // makes text order agree with number order.
    for (int k = 39; k >= 0; --k) {
        forty.push_back(
            {"/dev/x", "/m" + std::string(k < 10 ? "0" : "") + std::to_string(k), 10, 1, 9});
    }
    const auto kept = labels::kept_disks(forty);
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept.front()->mount, "/m00");
    EXPECT_EQ(kept.back()->mount, "/m31");
}

TEST(Rates, NetworkRatesFromTheSameInterfaceBefore) {
    Reading before;
    before.interfaces = {{"eth0", 1000, 500}, {"eth1", 100, 100}, {"lo", 0, 0}};
    Reading now;
    // Over 2.5 seconds eth0 receives 1,000,000 more and sends 1,000 more: 400000 and 400 per
    // second. eth1 loses both rates because one counter fell from 100 to 50, lo is unwanted and
    // eth2 has no earlier figure.
    now.interfaces = {
        {"eth0", 1'001'000, 1500}, {"eth1", 50, 200}, {"lo", 100, 100}, {"eth2", 10, 10}};
    const auto got = rates::samples(&before, now, 2500ms);
    const std::vector<Sample> want{*Sample::make(K::NetworkInBps, "eth0", 400000),
                                   *Sample::make(K::NetworkOutBps, "eth0", 400)};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(rates::samples(&before, now, 0s).empty());
}

TEST(Activity, DriveFiguresFromCounterGrowth) {
    Reading before;
    before.drive_counters = {{"sda", 1000, 0, 0}, {"sdb", 5, 5, 5}, {"sda1", 0, 0, 0}};
    Reading now;
    now.drives = std::vector<drives::Drive>{{"sda", drives::DriveKind::Ssd, 1, {}},
                                            {"sdb", drives::DriveKind::Ssd, 1, {}},
                                            {"sdc", drives::DriveKind::Ssd, 1, {}}};
    // For sda, 2048 sectors of 512 bytes read over 2 seconds make 524288 bytes per second, and
    // 4096 written make 1048576. Its 3000 ms busy in 2000 ms is held to 100 per cent. sdb's read
    // counter fell, sdc has no earlier counters, and sda1 is not in the drive list.
    now.drive_counters = {
        {"sda1", 100, 100, 100}, {"sda", 3048, 4096, 3000}, {"sdb", 4, 6, 6}, {"sdc", 1, 1, 1}};
    const auto got = activity::drive_activity(before, now, 2s);
    const std::vector<Sample> want{*Sample::make(K::DiskReadBps, "sda", 524288),
                                   *Sample::make(K::DiskWriteBps, "sda", 1048576),
                                   *Sample::make(K::DiskBusyPercent, "sda", 100)};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(activity::drive_activity(before, now, 0s).empty());

    Reading huge = now;
    // Growth of 2^55 sectors times 512 is 2^64 bytes, one past the largest uint64. The whole drive
    // is dropped, including its unchanged write and busy figures.
    huge.drive_counters = {{"sda", 1000 + (std::uint64_t{1} << 55), 0, 0}};
    EXPECT_TRUE(activity::drive_activity(before, huge, 2s).empty());
    // The drive samples come last, after the network.
    const auto all = rates::samples(&before, now, 2s);
    ASSERT_EQ(all.size(), 3u);
}

}  // namespace
}  // namespace agent_core::readings
