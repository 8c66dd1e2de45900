/*
 * Checks the readers that turn Linux /proc text and df listings into numbers, together with the
 * small helpers for lines, labels and decimals. Tables of short literals pin the edge cases, and
 * the fixtures run the same readers over whole captured files. Two rules recur: a line without its
 * closing newline is not trusted to be complete, and a result that would overflow is dropped, not
 * wrapped.
 */
#include "agent_core/readings/linux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixtures/debian.hpp"
#include "agent_core/readings/df.hpp"
#include "agent_core/readings/readings.hpp"

namespace agent_core::readings {
namespace {

// Text after the last newline is dropped, since a final "4" could be the start of a longer number.
// A line with broken UTF-8 stays as an empty entry, so the lines after it keep their positions.
TEST(PositionalLines, KeepsCompleteLinesAndMarksBrokenUtf8) {
    EXPECT_TRUE(positional_lines("cpu 1 2 3 4").empty());
    const auto lines = positional_lines("a\n\xff\xfe\nb\ntail");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a\n");
    EXPECT_EQ(lines[1], std::nullopt);
    EXPECT_EQ(lines[2], "b\n");
    // An overlong form and a surrogate are not UTF-8 either.
    EXPECT_EQ(positional_lines("\xc0\xaf\n")[0], std::nullopt);
    EXPECT_EQ(positional_lines("\xed\xa0\x80\n")[0], std::nullopt);
}

// Besides ASCII controls, this refuses U+0085 (c2 85) and the replacement character U+FFFD (ef bf
// bd), which commonly marks text that was already damaged. Spaces and accented letters are fine.
TEST(Label, RefusesEmptyLongAndControlTexts) {
    const std::string max(128, 'a');
    EXPECT_EQ(label(max), max);
    for (const std::string& bad :
         {std::string(), std::string(129, 'a'), std::string("a\tb"), std::string("a\x7f"),
          std::string("a\xc2\x85"), std::string("a\xef\xbf\xbd")}) {
        EXPECT_EQ(label(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(label("caf\xc3\xa9 /mnt"), "caf\xc3\xa9 /mnt");
}

// The whole text must be a number, so surrounding blanks or a dangling exponent refuse it. Too
// small and too large differ: 1e-400 becomes 0, while 1e400 is refused. Any minus sign refuses the
// text, even on zero.
TEST(Number, ReadsFiniteNonNegativeDecimals) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const std::vector<Case> cases{
        {"0", 0.0},
        {"12345.67", 12345.67},
        {"+1.5", 1.5},
        {"1e3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e-400", 0.0},
        {"-0", std::nullopt},
        {"-0.0", std::nullopt},
        {"-1", std::nullopt},
        {"1e400", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number(c.text), c.value) << c.text;
    }
}

// Times holds idle and then total. Idle is the fourth column plus the fifth when there is one: 40
// + 5 = 45, with a total of 118. A line with fewer than four numbers or a negative one is passed
// over for a later cpu line, and cpu0 is not the aggregate.
TEST(Cpu, SumsTheAggregateLineOnly) {
    struct Case {
        const char* output;
        std::optional<Cpu::Times> times;
    };
    const std::vector<Case> cases{
        {"cpu 10 20 30 40\n", Cpu::Times{40, 100}},
        {"cpu 10 20 30 40 5 6 7\n", Cpu::Times{45, 118}},
        {"cpu 10 20 30 40", std::nullopt},
        {"cpu0 10 20 30 40\n", std::nullopt},
        {"cpu 10 -20 30 40\ncpu 1 2 3 4\n", Cpu::Times{4, 10}},
        {"cpu 10 20 30\ncpu 1 2 3 4\n", Cpu::Times{4, 10}},
        {"cpu 18446744073709551615 1 0 0\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linux::cpu(c.output), c.times) << c.output;
    }
    // This machine's /proc/stat.
    auto real = linux::cpu(fixtures::kProcStat);
    ASSERT_TRUE(real.has_value());
    // The total adds eight columns, and idle is the fourth and fifth of them.
    EXPECT_EQ(real->total, 11427479u + 11113 + 1740575 + 4992644 + 69963 + 0 + 41876 + 40613);
    EXPECT_EQ(real->idle, 4992644u + 69963);
}

// Used is total minus available: 16384 - 4096 = 12288 kB, or 12582912 bytes. Available above total
// gives 0 used instead of wrapping. Without MemAvailable, free, buffers and cached must all be
// present: 100 - (10 + 20 + 30) = 40 kB, or 40960 bytes. A total of 2^54 kB would be 2^64 bytes
// and is refused.
TEST(Memory, UsesAvailableOrElseFreeBuffersAndCached) {
    struct Case {
        const char* output;
        std::optional<Memory> memory;
    };
    const std::vector<Case> cases{
        {"MemTotal: 16384 kB\nMemAvailable: 4096 kB\n", Memory{16777216, 12582912}},
        {"MemTotal: 16384 kB\nMemAvailable: 20000 kB\n", Memory{16777216, 0}},
        {"MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\nCached: 30 kB\n",
         Memory{102400, 40960}},
        {"MemTotal: 100 kB\nMemFree: 10 kB\nCached: 30 kB\n", std::nullopt},
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n", std::nullopt},
        // A value that does not read leaves the key to a later line.
        {"MemTotal: x kB\nMemTotal: 8 kB\nMemAvailable: 2 kB\nMemAvailable: 1 kB\n",
         Memory{8192, 6144}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linux::memory(c.output), c.memory) << c.output;
    }
    auto real = linux::memory(fixtures::kProcMeminfo);
    ASSERT_TRUE(real.has_value());
    EXPECT_GT(real->total, real->used);
}

// Received bytes are the first value after the colon and sent bytes the ninth, so eth1 with eight
// values is left out, as are the two heading lines. The listing's order is kept, not sorted.
TEST(Interfaces, ReadsReceivedAndSentBytesInOrder) {
    const auto got = linux::interfaces(
        "Inter-|   Receive\n face |bytes\n  eth0: 1000 1 2 3 4 5 6 7 2000 9\n"
        "  eth1: 1 2 3 4 5 6 7 8\n    lo: 5 0 0 0 0 0 0 0 6 0\n");
    const std::vector<Interface> want{{"eth0", 1000, 2000}, {"lo", 5, 6}};
    EXPECT_EQ(got, want);
    const auto real = linux::interfaces(fixtures::kProcNetDev);
    ASSERT_EQ(real.size(), 4u);
    EXPECT_EQ(real[3].name, "eth0");
    EXPECT_EQ(real[3].bytes_out, 9998589u);
}

// Counting from after the name, the third value is sectors read, the seventh sectors written and
// the tenth the I/O time. The sectors stay as counts and are not converted to bytes. With nine
// values, sdb has no tenth and is dropped.
TEST(DriveCounters, TakesSectorsAndIoTime) {
    const auto got = linux::drive_counters(
        "   8 0 sda 1 2 2048 3 4 5 4096 6 7 120\n   8 1 sdb 1 2 3 4 5 6 7 8 9\n");
    const std::vector<DriveCounters> want{{"sda", 2048, 4096, 120}};
    EXPECT_EQ(got, want);
    const auto real = linux::drive_counters(fixtures::kProcDiskstats);
    ASSERT_EQ(real.size(), 10u);
    EXPECT_EQ(real[8], (DriveCounters{"vda", 144399506, 969235344, 1173788}));
}

// Uptime takes the first number of the line, and load needs three, so two averages give nothing
// instead of a partial Load.
TEST(UptimeAndLoad, ReadTheFirstLine) {
    EXPECT_EQ(linux::uptime_seconds("12345.67 54321.00\n"), 12345.67);
    EXPECT_EQ(linux::uptime_seconds("-0 1\n"), std::nullopt);
    EXPECT_EQ(linux::uptime_seconds("12345.67"), std::nullopt);
    EXPECT_TRUE(linux::uptime_seconds(fixtures::kProcUptime).has_value());
    EXPECT_EQ(linux::load_average("0.52 0.58 0.59 1/123 4567\n"), (Load{0.52, 0.58, 0.59}));
    EXPECT_EQ(linux::load_average("0.52 0.58\n"), std::nullopt);
    EXPECT_TRUE(linux::load_average(fixtures::kProcLoadavg).has_value());
}

// A row needs a percentage with its sign and a mount after it, which the last two rows lack. The
// mount is the rest of the line, so the space in "/mnt/my disk" survives while trailing blanks are
// cut.
TEST(Disks, ReadsThePosixListing) {
    const std::string listing =
        "Filesystem 1-blocks Used Available Capacity Mounted on\n"
        "/dev/sda1 1000000 400000 600000 40% /\n"
        "/dev/sdb1 10 5 5 50% /mnt/my disk  \n"
        "/dev/sdc1 10 5 5 50 /nopercent\n"
        "/dev/sdd1 10 5 5 50%\n";
    const std::vector<Disk> want{{"/dev/sda1", "/", 1000000, 400000, 600000},
                                 {"/dev/sdb1", "/mnt/my disk", 10, 5, 5}};
    EXPECT_EQ(df::disks(listing, 1), want);
    // The second argument is the size of a block in bytes: 2 blocks of 1024 give 2048. A heading
    // line is not required.
    const auto kib = df::disks("fs 2 1 1 50% /\n", 1024);
    ASSERT_EQ(kib.size(), 1u);
    EXPECT_EQ(kib[0].total, 2048u);
    EXPECT_TRUE(df::disks("fs 18014398509481984 1 1 50% /\n", 1024).empty());
    const auto real = df::disks(fixtures::kDfB1, 1);
    ASSERT_GE(real.size(), 3u);
    EXPECT_EQ(real[0].filesystem, "devtmpfs");
    EXPECT_EQ(real[2].mount, "/");
    EXPECT_EQ(real[2].total, 270553174016u);
}

}  // namespace
}  // namespace agent_core::readings
