/*
 * Feeds fixed samples of the text printed by the macOS tools sysctl, vm_stat, top and netstat to
 * the parsers and compares the parsed fields. The parsers are plain functions from text to values,
 * so no test runs a command or needs a Mac. A missing or malformed figure is expected as an empty
 * optional, mostly without harm to its neighbours. Uptime is worked out afterwards from the parsed
 * boot second and a fixed clock value shared by the tests.
 */
#include "agent_core/readings/macos.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_core::readings::macos {
namespace {

using namespace std::chrono_literals;

// The extra half second shows that uptime counts whole seconds: a boot at 1699990000 gives exactly
// 10000.0, not 10000.5.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000) + 500ms};

TEST(Sysctl, ReadsFourValuesByPosition) {
    const auto s = sysctl(
        "17179869184\n16384\n{ 1.50 2.25 3.00 }\n"
        "{ sec = 1699990000, usec = 123456 } Tue Nov 14 12:00:00 2023\n");
    EXPECT_EQ(s.memory_size, 17179869184u);
    EXPECT_EQ(s.page_size, 16384u);
    EXPECT_EQ(s.load_averages, (Load{1.5, 2.25, 3.0}));
    EXPECT_EQ(s.boot_seconds, 1699990000);
    EXPECT_EQ(s.uptime_seconds(kNow), 10000.0);

    // Lines are read independently: an unreadable first line leaves the second line's 16384 in
    // place, while a boot line cut off after its number gives nothing.
    const auto three = sysctl("x\n16384\n{ 1 2 3 }\n{ sec = 5");
    EXPECT_EQ(three.memory_size, std::nullopt);
    EXPECT_EQ(three.page_size, 16384u);
    EXPECT_EQ(three.boot_seconds, std::nullopt);
    EXPECT_EQ(sysctl("1\n2\n{ 1 2 }\n{ } sec = 5\n").boot_seconds, std::nullopt);
    EXPECT_EQ(sysctl("1\n2\n{ 1 2 }\n{ sec = -5, usec = 0 }\n").boot_seconds, -5);
    EXPECT_EQ(sysctl("1\n2\n{ 1 2 }\n{ sec = 1 }\n").load_averages, std::nullopt);
    EXPECT_EQ(sysctl("no newline").memory_size, std::nullopt);
}

TEST(Sysctl, UptimeOnlyForABootInThePast32BitSpan) {
    const std::int64_t now = 1'700'000'000;
    struct Case {
        std::optional<std::int64_t> boot;
        std::optional<double> uptime;
    };
    // The longest accepted span is 4294967295 seconds, the largest unsigned 32-bit value; one
    // second more, or a boot one second ahead of now, gives nothing. For the smallest int64 the
    // difference itself does not fit in an int64, so the range has to be settled without an
    // overflowing subtraction.
    const std::vector<Case> cases{
        {now, 0.0},
        {now + 1, std::nullopt},
        {now - 4294967295LL, 4294967295.0},
        {now - 4294967296LL, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Sysctl s;
        s.boot_seconds = c.boot;
        EXPECT_EQ(s.uptime_seconds(kNow), c.uptime);
    }
}

TEST(VmStat, CountsApplicationWiredAndCompressedPages) {
    const std::string header = "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n";
    const std::string body =
        "Pages free:                               10.\n"
        "Pages active:                            100.\n"
        "Anonymous pages:                          50.\n"
        "Pages purgeable:                          10.\n"
        "Pages wired down:                         20.\n"
        "Pages occupied by compressor:              5.\n"
        "Pages wired down:                        999.\n";
    // Anonymous less purgeable is 50 - 10 = 40 pages, plus 20 wired and 5 compressed: 65 pages.
    // The header's 4096 wins over the 16384 passed in, active pages are ignored when anonymous
    // ones are given, and the first wired line counts, not the later 999.
    EXPECT_EQ(memory_used_bytes(header + body, 16384), (40u + 20 + 5) * 4096);
    EXPECT_EQ(memory_used_bytes("x\n" + body, 16384), (40u + 20 + 5) * 16384);
    EXPECT_EQ(memory_used_bytes("x\n" + body, std::nullopt), std::nullopt);
    // Without an anonymous count the active pages stand in for it: 100 + 20 + 5 = 125. A missing
    // compressor line has no such substitute, so the total is refused.
    const std::string active_only =
        "Pages active: 100.\nPages wired down: 20.\nPages occupied by compressor: 5.\n";
    EXPECT_EQ(memory_used_bytes(active_only, 1), 125u);
    EXPECT_EQ(memory_used_bytes("Pages active: 100.\nPages wired down: 20.\n", 1), std::nullopt);
    // More purgeable than anonymous pages counts as zero, not as a wrapped unsigned difference: 0
    // + 20 + 5 = 25.
    const std::string purged =
        "Anonymous pages: 5.\nPages purgeable: 10.\nPages wired down: 20.\n"
        "Pages occupied by compressor: 5.\n";
    EXPECT_EQ(memory_used_bytes(purged, 1), 25u);
}

TEST(Top, TakesTheIdleOfTheSecondSample) {
    const std::string first = "CPU usage: 10.00% user, 5.00% sys, 85.00% idle\n";
    struct Case {
        std::string output;
        std::optional<double> busy;
    };
    const std::vector<Case> cases{
        {first, std::nullopt},
        {first + "Load Avg: 1\n  CPU usage: 3.0% user, 2.0% sys, 95.00% idle\n", 5.0},
        {first + "CPU usage: 0% user, 0.00% idle\n", 100.0},
        {first + "CPU usage: 100.5% idle\n", std::nullopt},
        {first + "CPU usage: 1% user, 95.00 % idle\n", std::nullopt},
        {first + "CPU usage: 1% user\n", std::nullopt},
    };
    for (const Case& c : cases) {
        // The qualifier is needed: inside its own initialiser a plain `cpu` would already name the
        // new variable.
        auto cpu = macos::cpu(c.output);
        if (!c.busy) {
            EXPECT_EQ(cpu, std::nullopt) << c.output;
            continue;
        }
        ASSERT_TRUE(cpu.has_value()) << c.output;
        EXPECT_DOUBLE_EQ(std::get<Cpu::Busy>(cpu->form).percent, *c.busy) << c.output;
    }
}

TEST(Netstat, ReadsLinkRowsFromTheEnd) {
    const std::string output =
        "Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts "
        "Oerrs     Obytes  Coll\n"
        "lo0        16384 <Link#1>                        1000     0     200000     1000     "
        "0     200000     0\n"
        "lo0        16384 127           127.0.0.1          1000     -     200000     1000     "
        "-     200000     -\n"
        "en0        1500  <Link#6>    a4:83:e7:1:2:3     5000     0    7000000     4000     "
        "0    3000000     0\n"
        "utun0*     1380  <Link#9>                          1     0         10        2     "
        "0         20     0\n";
    const std::vector<Interface> want{
        {"lo0", 200000, 200000}, {"en0", 7000000, 3000000}, {"utun0", 10, 20}};
    EXPECT_EQ(interfaces(output), want);
}

}  // namespace
}  // namespace agent_core::readings::macos
