// The log's line format, its escaping and its rotation.

#include "process_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace pelko_desktop::process_log;
namespace fs = std::filesystem;

TEST(ProcessLog, EscapesWhatWouldBreakOrReorderALine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\nb", "a\\nb"},
        {"tab\there\rcr", "tab\\there\\rcr"},
        {"\xE2\x80\xAE"
         "rtl",
         "\\u{202e}rtl"},
        {"\x1b[31m", "\\u{1b}[31m"},
        {"\xC2\x85", "\\u{85}"},
        {"\xE2\x80\xA8", "\\u{2028}"},
        {"\xE2\x81\xA6", "\\u{2066}"},
        {"\x7f", "\\u{7f}"},
        {"back\\slash \"quoted\" 'single' Ωμέγα", "back\\slash \"quoted\" 'single' Ωμέγα"},
        {std::string("nul\0x", 5), "nul\\u{0}x"},
    };
    for (const auto& c : cases) {
        std::string out;
        line::push_escaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(ProcessLog, LineHasTimeLevelTargetAndMessage) {
    const Time t{2026, 3, 4, 9, 5, 7};
    EXPECT_EQ(line::line_of(t, Level::Warn, "pelko_desktop::process_log",
                            "the log folder did not open: failed"),
              "2026-03-04T09:05:07Z [WARN] [pelko_desktop::process_log] the log folder did not "
              "open: failed");
    EXPECT_EQ(line::line_of(Time{12026, 12, 31, 23, 59, 59}, Level::Error, "t\n", "m"),
              "12026-12-31T23:59:59Z [ERROR] [t\\n] m");
}

TEST(ProcessLog, KeepsFiveFilesOfAtMostAMebibyteAndDropsDebug) {
    const fs::path folder =
        fs::temp_directory_path() / ("pelko-desktop-log-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    ASSERT_TRUE(open(folder));
    write(Level::Debug, "t", "never");
    write(Level::Trace, "t", "never");
    EXPECT_EQ(fs::file_size(folder / "Pelko.log"), 0u);
    const std::string filler(1000, 'x');
    for (int i = 0; i < 7000; ++i) {
        write(Level::Info, "pelko_desktop::test", filler + std::to_string(i));
    }
    write(Level::Warn, "pelko_desktop::test", "the newest");
    int files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_LE(fs::file_size(e.path()), rotate_at) << e.path();
    }
    EXPECT_EQ(files, 1 + kept_files);
    std::ifstream current(folder / "Pelko.log");
    std::string last, line_text;
    while (std::getline(current, line_text)) {
        last = line_text;
    }
    EXPECT_TRUE(last.ends_with("[WARN] [pelko_desktop::test] the newest")) << last;
    fs::remove_all(folder);
}

}  // namespace
