// The log's line format, its escaping, its rotation, and its folder and file
// as the desktop user's own alone.

#include "process_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

using namespace pelko_desktop::process_log;
namespace fs = std::filesystem;

TEST(ProcessLog, EscapesWhatWouldBreakOrReorderALine) {
    struct Case {
        // Strings rather than plain pointers, so that the last row can carry a NUL inside its five
        // bytes.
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
        // A fresh string for each case, as the function appends to what it is given.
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
    // A year beyond four digits is written in full, and the target is escaped just as a message
    // would be.
    EXPECT_EQ(line::line_of(Time{12026, 12, 31, 23, 59, 59}, Level::Error, "t\n", "m"),
              "12026-12-31T23:59:59Z [ERROR] [t\\n] m");
}

TEST(ProcessLog, KeepsFiveFilesOfAtMostAMebibyteAndDropsDebug) {
    const fs::path data =
        fs::temp_directory_path() / ("pelko-desktop-log-" + std::to_string(::getpid()));
    const fs::path folder = data / "logs";
    // A folder left by an earlier process with the same id would upset the file count below.
    fs::remove_all(data);
    ASSERT_TRUE(open(folder));
    write(Level::Debug, "t", "never");
    write(Level::Trace, "t", "never");
    // The file exists as soon as the log is open, and the two lower levels add not even an empty
    // line.
    EXPECT_EQ(fs::file_size(folder / "Pelko.log"), 0u);
    const std::string filler(1000, 'x');
    // Each line has just over 1000 bytes, so 7000 of them pass 7,000,000 bytes. Five files of a
    // mebibyte hold 5,242,880, so the log must both rotate and drop its oldest file.
    for (int i = 0; i < 7000; ++i) {
        write(Level::Info, "pelko_desktop::test", filler + std::to_string(i));
    }
    write(Level::Warn, "pelko_desktop::test", "the newest");
    int files = 0;
    // Everything in the folder is counted, so a stray or leftover file fails the test too. The
    // size bound holds for rotated files as well, which means a file may not run past the limit by
    // even its last line.
    for (const auto& e : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_LE(fs::file_size(e.path()), rotate_at) << e.path();
    }
    EXPECT_EQ(files, 1 + kept_files);
    std::ifstream current(folder / "Pelko.log");
    std::string last, line_text;
    // The newest line must end the current file; rotation moves older lines away, not newer ones.
    while (std::getline(current, line_text)) {
        last = line_text;
    }
    EXPECT_TRUE(last.ends_with("[WARN] [pelko_desktop::test] the newest")) << last;
    fs::remove_all(data);
}

// A file that cannot be opened reads as empty text.
std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the sticky bit, and a missing path gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The log goes nowhere another local user could lead it: not through a
// link or a second name planted for the log or its folder, not into a
// folder or a file of that user's, nor below a data folder others share.
// A folder or log of the user's own that others could write is narrowed
// to its owner, and written. Another user's files are made by root, as
// that user's, where the test runs as root.
TEST(ProcessLog, WritesNothingThroughWhatAnotherUserPlanted) {
    constexpr uid_t other = 1234;
    const fs::path scratch =
        fs::temp_directory_path() / ("pelko-desktop-log-planted-" + std::to_string(::getpid()));
    // `victim` and `elsewhere` lie beside the data folder, not in it: they are what planted links
    // point at, and they must come out unchanged.
    struct Paths {
        fs::path data, logs, log, victim, elsewhere;
    };
    struct Case {
        const char* what;
        bool as_root;  // it needs root to make another user's files
        // Runs when `data`, `victim` and `elsewhere` exist but `logs` does not, so a case that
        // needs the log folder makes it first.
        std::function<void(const Paths&)> plant;
        bool written;
    };
    const Case cases[] = {
        {"the log a link to the user's file", false,
         [](const Paths& p) {
             fs::create_directories(p.logs);
             fs::create_symlink(p.victim, p.log);
         },
         false},
        {"the log folder a link to a folder of the user's", false,
         [](const Paths& p) { fs::create_directory_symlink(p.elsewhere, p.logs); }, false},
        {"the data folder a link to a folder of the user's", false,
         [](const Paths& p) {
             // The folder is still empty here, so a plain remove succeeds and frees the name for
             // the link.
             fs::remove(p.data);
             fs::create_directory_symlink(p.elsewhere, p.data);
         },
         false},
        {"the log a second name of the user's file", false,
         [](const Paths& p) {
             fs::create_directories(p.logs);
             fs::create_hard_link(p.victim, p.log);
         },
         false},
        {"the log a FIFO", false,
         [](const Paths& p) {
             fs::create_directories(p.logs);
             // A FIFO with no reader would block an ordinary open for writing, so the log has to
             // turn it down without hanging.
             ASSERT_EQ(::mkfifo(p.log.c_str(), 0600), 0);
         },
         false},
        {"a data folder others share", false,
         [](const Paths& p) { ASSERT_EQ(::chmod(p.data.c_str(), 01777), 0); }, false},
        {"the data folder another user's", true,
         [](const Paths& p) { ASSERT_EQ(::chown(p.data.c_str(), other, other), 0); }, false},
        {"the log folder another user's", true,
         [](const Paths& p) {
             fs::create_directories(p.logs);
             ASSERT_EQ(::chown(p.logs.c_str(), other, other), 0);
         },
         false},
        {"the log another user's", true,
         [](const Paths& p) {
             fs::create_directories(p.logs);
             std::ofstream(p.log) << "theirs\n";
             ASSERT_EQ(::chown(p.log.c_str(), other, other), 0);
         },
         false},
        {"the user's data folder open to others", false,
         [](const Paths& p) { ASSERT_EQ(::chmod(p.data.c_str(), 0777), 0); }, true},
        {"the user's log folder and log open to others", false,
         [](const Paths& p) {
             fs::create_directories(p.logs);
             std::ofstream(p.log) << "earlier\n";
             // The modes are set by chmod after creation, because the umask would strip bits from
             // modes given at creation.
             ASSERT_EQ(::chmod(p.logs.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(p.log.c_str(), 0666), 0);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without root these cases are passed over, not failed.
        if (c.as_root && ::geteuid() != 0) {
            continue;
        }
        // Each case gets its own numbered root, so nothing planted for one is seen by the next.
        const fs::path root = scratch / std::to_string(++n);
        const Paths p{root / "pelko", root / "pelko" / "logs",
                      root / "pelko" / "logs" / "Pelko.log", root / "victim", root / "elsewhere"};
        fs::create_directories(p.data);
        fs::create_directories(p.elsewhere);
        std::ofstream(p.victim) << "the user's own\n";
        c.plant(p);
        // Taken after planting and before the log opens, so it is the baseline for both outcomes
        // below.
        const mode_t data_mode = mode_of(p.data);
        EXPECT_EQ(open(p.logs), c.written);
        // Written even where opening was refused: a line must then go nowhere, not to the planted
        // target.
        write(Level::Warn, "pelko_desktop::test", "a line");
        EXPECT_EQ(text_of(p.victim), "the user's own\n");
        EXPECT_TRUE(fs::is_empty(p.elsewhere)) << "written into a folder of the link's";
        if (c.written) {
            // Only the end is compared, because a log that was there before may keep its earlier
            // line.
            EXPECT_TRUE(text_of(p.log).ends_with("[pelko_desktop::test] a line\n"));
            // The data folder loses only the write bits of group and others, 0777 becoming 0755,
            // whereas the log folder and the log are brought to exactly 0700 and 0600.
            EXPECT_EQ(mode_of(p.data), data_mode & ~022);
            EXPECT_EQ(mode_of(p.logs), 0700u);
            EXPECT_EQ(mode_of(p.log), 0600u);
        } else {
            EXPECT_EQ(mode_of(p.data), data_mode) << "changed what was not the user's to change";
            // The status is taken without following links, and the check keeps the test from
            // reading the FIFO, where it would block.
            if (fs::is_regular_file(fs::symlink_status(p.log))) {
                EXPECT_EQ(text_of(p.log).find("a line"), std::string::npos);
            }
        }
    }
    // With an error code the clean-up does not throw if something cannot be removed.
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

}  // namespace
