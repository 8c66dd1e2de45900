/*
 * Checks the command lists chosen for each operating system and how the text those commands print
 * becomes a reading. The list tests compare whole lists, so order matters as much as wording. The
 * Parts tests file outputs one at a time under their kind and then ask for the reading, which
 * takes the current time as an argument and so needs no clock. The distribution parser is also
 * tested directly on release file text.
 */
#include "fleet/metrics/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::metrics::commands {
namespace {

using devices::OperatingSystem;
using ssh::link::CommandOutput;
using namespace std::chrono_literals;

// Flattens a list to its command text, so one comparison covers content, order and length.
std::vector<std::string> lines_of(const std::vector<Command>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
        out.push_back(c.command.line());
    }
    return out;
}

// An output with exit status 0 that was not cut, the form whose values reach the reading.
CommandOutput ok(std::string out) {
    return CommandOutput{std::move(out), 0u, false};
}

TEST(Commands, LinuxAndMacosHaveTheirListsOthersNone) {
    const auto linux = commands(OperatingSystem::Linux);
    EXPECT_EQ(lines_of(linux),
              (std::vector<std::string>{
                  "cat /proc/stat", "cat /proc/meminfo", "cat /proc/net/dev", "cat /proc/uptime",
                  "cat /proc/loadavg", "df -P -B1", "cat /proc/diskstats",
                  "lsblk -J -b -o NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINTS",
                  "lsblk -J -b -o NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINT", "cat /etc/os-release"}));
    // The first six commands, through df, are required; diskstats, both lsblk forms and os-release
    // may fail.
    std::vector<bool> required;
    for (const auto& c : linux) {
        required.push_back(c.required);
        EXPECT_EQ(c.limit, 5s);
    }
    EXPECT_EQ(required,
              (std::vector<bool>{true, true, true, true, true, true, false, false, false, false}));
    // The lsblk rows are the link's own fixed lines.
    EXPECT_EQ(linux[7].command.line(), ssh::link::command::kLinuxMetrics[7].line());
    // The two lsblk lines differ only in their last column, MOUNTPOINTS or MOUNTPOINT. The indexes
    // tie both lists to the same positions, so a command inserted earlier in one of them fails
    // here.
    EXPECT_EQ(linux[8].command.line(), ssh::link::command::kLinuxMetrics[8].line());

    const auto mac = commands(OperatingSystem::Macos);
    EXPECT_EQ(lines_of(mac), (std::vector<std::string>{
                                 "sysctl -n hw.memsize hw.pagesize vm.loadavg kern.boottime",
                                 "vm_stat", "df -P -k", "netstat -ib -n", "top -l 2 -n 0 -s 1"}));
    // This top takes two samples a second apart, and has 8s where the Linux commands have 5s.
    EXPECT_EQ(mac[4].limit, 8s);
    for (auto os : {OperatingSystem::Windows, OperatingSystem::Other}) {
        EXPECT_TRUE(commands(os).empty());
        EXPECT_TRUE(gpu_commands(os).empty());
    }
    const auto gpus = gpu_commands(OperatingSystem::Linux);
    ASSERT_EQ(gpus.size(), 3u);
    EXPECT_EQ(gpus[0].vendor, GpuVendor::Nvidia);
    EXPECT_EQ(gpus[1].vendor, GpuVendor::Amd);
    EXPECT_EQ(gpus[2].vendor, GpuVendor::Intel);
    // timeout sends INT after 2 seconds and KILL 1 second later, so the tool is gone after about
    // 3, within the limit of 4.
    EXPECT_EQ(gpus[2].limit, 4s);
    EXPECT_EQ(gpus[2].command.line(),
              "timeout --preserve-status -s INT -k 1 2 intel_gpu_top -J -s 500");
    const auto apple = gpu_commands(OperatingSystem::Macos);
    ASSERT_EQ(apple.size(), 1u);
    EXPECT_EQ(apple[0].command.line(), "ioreg -r -d 1 -c IOAccelerator");
}

TEST(Parts, FilesOnlyOutputsThatExitedZeroAndWereNotCut) {
    Parts parts;
    // Three outputs that must not count, though their text looks usable: a nonzero status, no
    // status at all, and no status with the output cut.
    parts.add(OutputKind::Cpu, CommandOutput{"cpu 1 2 3 4\n", 1u, false});
    parts.add(OutputKind::Load, CommandOutput{"1 2 3\n", std::nullopt, false});
    parts.add(OutputKind::Uptime, CommandOutput{"5\n", std::nullopt, true});
    parts.add(OutputKind::Memory, ok("MemTotal: 4 kB\nMemAvailable: 1 kB\n"));
    parts.add(OutputKind::Drives, ok(R"({"blockdevices": []})"));
    parts.add(OutputKind::Distribution, ok("ID=debian\n"));
    EXPECT_TRUE(parts.has_drives());
    EXPECT_EQ(parts.take_distribution(), "debian");
    const auto r = parts.reading({});
    EXPECT_FALSE(r.cpu.has_value());
    EXPECT_FALSE(r.load.has_value());
    EXPECT_FALSE(r.uptime.has_value());
    // 4 kB in total is 4096 bytes; used is total less available, 4096 - 1024 = 3072.
    EXPECT_EQ(r.memory, (agent_core::readings::Memory{4096, 3072}));
    // An empty device array is still an answer: the reading holds an empty list, not an absent
    // one.
    EXPECT_EQ(r.drives, std::vector<agent_core::readings::drives::Drive>{});
}

TEST(Parts, MacosValuesFillTheReading) {
    const std::chrono::system_clock::time_point at{std::chrono::seconds(1'700'000'000)};
    Parts parts;
    parts.add(OutputKind::MacSysctl,
              ok("17179869184\n16384\n{ 1.50 2.25 3.00 }\n{ sec = 1699999000, usec = 0 }\n"));
    parts.add(OutputKind::MacVmStat,
              ok("Pages active: 100.\nPages wired down: 20.\nPages occupied by compressor: 5.\n"));
    parts.add(OutputKind::MacDisks, ok("/dev/disk3s1 100 50 50 50% /System/Volumes/Data\n"));
    // Two samples are printed and the last one counts: 90% idle gives 10% busy, where the first
    // would give 99%.
    parts.add(OutputKind::MacCpu, ok("CPU usage: 1% idle\nCPU usage: 2% user, 90.00% idle\n"));
    const auto r = parts.reading(at);
    // Used memory is active, wired and compressed pages, 100 + 20 + 5 = 125, times the page size
    // of 16384 that came from sysctl.
    EXPECT_EQ(r.memory, (agent_core::readings::Memory{17179869184, 125 * 16384}));
    EXPECT_EQ(r.load, (agent_core::readings::Load{1.5, 2.25, 3.0}));
    // Uptime is the given time less the boot time: 1700000000 - 1699999000 = 1000 seconds.
    EXPECT_EQ(r.uptime, 1000.0);
    ASSERT_EQ(r.disks.size(), 1u);
    // df -k counts blocks of 1024 bytes, so 100 blocks are 102400 bytes.
    EXPECT_EQ(r.disks[0].total, 102400u);
    ASSERT_TRUE(r.cpu.has_value());
    EXPECT_DOUBLE_EQ(std::get<agent_core::readings::Cpu::Busy>(r.cpu->form).percent, 10.0);

    Parts broken;
    // Without a readable sysctl output there is no memory value either, although the vm_stat text
    // is good, since total and page size come from sysctl.
    broken.add(OutputKind::MacSysctl, ok("x\n"));
    broken.add(OutputKind::MacVmStat,
               ok("Pages active: 100.\nPages wired down: 20.\nPages occupied by compressor: 5.\n"));
    const auto nothing = broken.reading(at);
    EXPECT_FALSE(nothing.memory || nothing.load || nothing.uptime);
}

TEST(OsRelease, TakesTheLastIdLine) {
    struct Case {
        const char* text;
        std::optional<std::string> id;
    };
    // Surrounding blanks, a carriage return and one matching pair of quotes are dropped. An empty
    // id, a capital letter, an unclosed double quote or 33 characters give nothing. A bad last ID
    // line is not replaced by an earlier good one.
    const std::vector<Case> cases{
        {"NAME=Ubuntu\nID=ubuntu\nVERSION_ID=22.04\n", "ubuntu"},
        {"ID=\"opensuse-leap\"\n", "opensuse-leap"},
        {"ID='arch'", "arch"},
        {"  ID=debian  \r\n\n", "debian"},
        {"ID=Ubuntu\n", std::nullopt},
        {"ID=\n", std::nullopt},
        {"ID=\"\"\n", std::nullopt},
        {"ID=abcdefghijklmnopqrstuvwxyz0123456\n", std::nullopt},
        {"ID=debian\nID=Bad\n", std::nullopt},
        {"VERSION_ID=22.04\n", std::nullopt},
        {"ID=\"fedora\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_release::distribution(c.text), c.id) << c.text;
    }
}

}  // namespace
}  // namespace hub::fleet::metrics::commands
