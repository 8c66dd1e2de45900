// The launcher script's text and recognition, and the command-line mode of
// the executable: a probe that runs the mode check first, copied into a
// folder of its own with and without a pelko beside it.

#include "command_line/command_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../support/printing.hpp"
#include "command_line/dispatch.hpp"
#include "command_line/launcher.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

namespace fs = std::filesystem;
using namespace pelko_desktop::command_line;

// ---- the launcher script ----

TEST(Launcher, ScriptIsTheTenLinesAndReadsBackItsPath) {
    // The path holds a space and an apostrophe, the two characters that plain shell quoting has to
    // get right.
    const std::string path = "/home/ana/Apps/it's here.AppImage";
    const auto text = launcher::script(path);
    ASSERT_TRUE(text);
    // Inside single quotes the shell has no escape for an apostrophe. The script closes the quote,
    // writes an escaped apostrophe and opens a new quote, so it's becomes 'it'\''s'. The doubled
    // backslash here is C++ escaping for a single one.
    EXPECT_EQ(*text,
              "#!/bin/sh\n"
              "# pelko launcher, written by the Pelko desktop application.\n"
              "# It runs the pelko program inside the AppImage below. Remove it in Pelko:\n"
              "# Settings > Updates > Command line tool.\n"
              "appimage='/home/ana/Apps/it'\\''s here.AppImage'\n"
              "if [ ! -f \"$appimage\" ]; then\n"
              "  echo \"pelko: the Pelko AppImage is not at $appimage. It was moved or deleted. "
              "Open Pelko and install the command line tool again (Settings > Updates).\" >&2\n"
              "  exit 127\n"
              "fi\n"
              "exec \"$appimage\" --pelko-cli \"$@\"\n");
    // Reading the script back must give the path as it was before quoting, or an installed
    // launcher would not be known as this copy's own.
    EXPECT_EQ(launcher::appimage_of(*text), path);
}

// Refused are control characters (tab, line feed, carriage return, DEL, and U+0085 as its two
// UTF-8 bytes), a byte that is not valid UTF-8, a relative path and an empty one.
TEST(Launcher, PathsTheScriptCannotHoldGiveNone) {
    // Two literals are split before the "b" because a hex escape takes every hex digit that
    // follows: "\x85b" would be read as one oversized escape.
    for (const std::string path : {"/a\tb.AppImage", "/a\nb.AppImage", "/a\rb",
                                   "/a\xC2\x85"
                                   "b",
                                   "/a\x7f",
                                   "/a\xff"
                                   "b",
                                   "relative/Pelko.AppImage", ""}) {
        EXPECT_FALSE(launcher::script(path)) << path;
    }
    // Everything else stands as it is inside the quotes, and reads back.
    for (const std::string path :
         {"/a b/$HOME/\"q\"/back\\slash", "/''", "/\xC3\xA9t\xC3\xA9/P.AppImage", "/x'"}) {
        // Dollar signs, double quotes and backslashes have no meaning to the shell within single
        // quotes, so they need no escape. Apostrophes at the end of a path or side by side must
        // survive as well.
        const auto text = launcher::script(path);
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(launcher::appimage_of(*text), path);
    }
}

// The first two lines must match exactly, apart from a carriage return at their ends. After them
// the first line that starts with appimage= decides: an unquoted value there gives none, even when
// a well quoted line follows. An indented appimage line does not count.
TEST(Launcher, RecognitionTable) {
    // The first two lines with their line feeds, so each case can add its text from the third line
    // on.
    const std::string head =
        "#!/bin/sh\n# pelko launcher, written by the Pelko desktop application.\n";
    // No appimage means that the text is not taken for a launcher. An empty string means that it
    // is one, with an empty path.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> appimage;
    };
    const Case cases[] = {
        {"carriage returns",
         "#!/bin/sh\r\n# pelko launcher, written by the Pelko desktop "
         "application.\r\nappimage='/p/P.AppImage'\r\n",
         "/p/P.AppImage"},
        {"only lines 1, 2 and 5", head + "appimage='/p'", "/p"},
        {"header one character off",
         "#!/bin/sh\n# pelko launcher, written by the Pelko desktop applicatiom.\nappimage='/p'\n",
         std::nullopt},
        {"header with more text",
         "#!/bin/sh\n# pelko launcher, written by the Pelko desktop application. "
         "x\nappimage='/p'\n",
         std::nullopt},
        {"unquoted before quoted", head + "# x\nappimage=/p/P.AppImage\nappimage='/p/P.AppImage'\n",
         std::nullopt},
        {"shebang without line feed", "#!/bin/sh", std::nullopt},
        {"shebang line alone", "#!/bin/sh\n", std::nullopt},
        {"another shebang",
         "#!/bin/bash\n# pelko launcher, written by the Pelko desktop "
         "application.\nappimage='/p'\n",
         std::nullopt},
        {"no appimage line", head + "exec x\n", std::nullopt},
        {"empty path", head + "appimage=''\n", ""},
        {"open quote", head + "appimage='/p\n", std::nullopt},
        {"later lines may differ", head + "anything\n  appimage='/no'\nappimage='/yes'\n", "/yes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::appimage_of(c.text), c.appimage) << c.what;
    }
}

// A word is a run of single-quoted pieces and escaped apostrophes with nothing between them.
// 'it'\''s' reads as it, an apostrophe and s. Any character outside those pieces gives none: a
// bare letter, a trailing space, a double quote or another escape. An unclosed quote does so too,
// while the empty word is valid and gives empty text.
TEST(Launcher, UnquotingTable) {
    struct Case {
        std::string word;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"", ""},
        {"''", ""},
        {"'a b'", "a b"},
        {"'it'\\''s'", "it's"},
        {"\\'", "'"},
        {"'a''b'", "ab"},
        {"'a' ", std::nullopt},
        {"a", std::nullopt},
        {"'a", std::nullopt},
        {"\"a\"", std::nullopt},
        {"\\a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::unquoted(c.word), c.text) << c.word;
    }
}

// The macOS copy's carrier, from the executable's resolved path alone.
TEST(Carrier, BundleRulesTable) {
    const fs::path bundled = "/Applications/Pelko.app/Contents/MacOS/pelko";
    // The answer to "is the program there" is part of the case, so the rules are tested without
    // such files on the disk.
    struct Case {
        std::optional<fs::path> resolved;
        bool program_there;
        std::optional<Error> error;
    };
    // The order of the rules shows in the path that is both under /Volumes and under
    // AppTranslocation: it must report translocated, not disk_image. /VolumesOther shows that
    // whole path components are compared, not leading characters, and a bundle named just .app
    // does not count as one.
    const Case cases[] = {
        {"/Applications/Pelko.app/Contents/MacOS/pelko-desktop", true, std::nullopt},
        {"/Applications/Pelko.app/Contents/MacOS/pelko-desktop", false, Error::not_bundled},
        {std::nullopt, true, Error::not_bundled},
        {"/Volumes/Pelko/Pelko.app/Contents/MacOS/pelko-desktop", true, Error::disk_image},
        {"/VolumesOther/Pelko.app/Contents/MacOS/pelko-desktop", true, std::nullopt},
        {"/private/var/folders/x/AppTranslocation/1A2B/d/Pelko.app/Contents/MacOS/pelko-desktop",
         true, Error::translocated},
        {"/Volumes/AppTranslocation/Pelko.app/Contents/MacOS/pelko-desktop", true,
         Error::translocated},
        {"/opt/pelko/bin/pelko-desktop", true, Error::not_bundled},
        {"/Applications/.app/Contents/MacOS/pelko-desktop", true, Error::not_bundled},
    };
    for (const auto& c : cases) {
        // The lambda ignores the path it is asked about and gives the answer of the case.
        const auto found =
            carrier::bundle(c.resolved, [&](const fs::path&) { return c.program_there; });
        if (c.error) {
            // Stops the test before failure_of is asked for the error of a result that holds none.
            ASSERT_FALSE(found) << c.resolved.value_or("(none)");
            EXPECT_EQ(failure_of(found), *c.error) << c.resolved.value_or("(none)");
        } else {
            ASSERT_TRUE(found) << c.resolved.value_or("(none)");
            EXPECT_EQ(found->form, Carrier::Form::bundle);
            // The program is looked for beside the executable: .../MacOS/pelko-desktop gives
            // .../MacOS/pelko.
            EXPECT_EQ(found->path, c.resolved->parent_path() / "pelko");
        }
    }
    // The path must be absolute, have a folder ending in .app above Contents/MacOS and end in
    // pelko itself. A doubled slash and a space in the bundle's name do no harm.
    EXPECT_TRUE(carrier::is_bundle_program(bundled));
    EXPECT_TRUE(carrier::is_bundle_program("/Users/ana/Apps//Pelko Beta.app/Contents/MacOS/pelko"));
    EXPECT_FALSE(carrier::is_bundle_program("Pelko.app/Contents/MacOS/pelko"));
    EXPECT_FALSE(carrier::is_bundle_program("/Pelko.app/Contents/MacOS/pelko-desktop"));
    EXPECT_FALSE(carrier::is_bundle_program("/Pelko.apps/Contents/MacOS/pelko"));
}

// What a found launcher is to this copy, in either form.
TEST(Carrier, FitTable) {
    // Two copies of the application, one of each form. Every found launcher below is judged once
    // from the view of each.
    Here bundle_copy{
        {Carrier::Form::bundle, "/Applications/Pelko.app/Contents/MacOS/pelko"}, "/h", {}};
    Here appimage_copy{{Carrier::Form::appimage, "/h/Apps/Pelko.AppImage"}, "/h", {}};
    // Turns the variant into one line of text, so that the table can state an expected result as a
    // string and a failure prints something readable.
    const auto named = [](const state::Fit& fit) -> std::string {
        if (std::holds_alternative<state::Free>(fit))
            return "free";
        if (std::holds_alternative<state::Ours>(fit))
            return "ours";
        if (const auto* e = std::get_if<state::Elsewhere>(&fit))
            return "elsewhere " + e->points_at;
        // By now Occupied is the one alternative left. std::get throws on any other, so a new
        // alternative fails loudly here until it gets its own word.
        const auto& o = std::get<state::Occupied>(fit).occupant;
        // The target is added when there is one, which gives "occupied link /usr/bin/true" but
        // plain "occupied folder".
        return "occupied " + std::string(word(o.kind)) +
               (o.link_target.empty() ? "" : " " + o.link_target);
    };
    // The same find with two expected results: as the bundle copy sees it and as the AppImage copy
    // does.
    struct Case {
        found::Found found;
        std::string bundle, appimage;
    };
    // A link can be ours for the bundle copy and a script for the AppImage copy, not the other way
    // round. Paths are compared after tidying, so "MacOS//pelko" and "Apps/./Pelko.AppImage"
    // match, yet an elsewhere result repeats the path as it was written. A link to something that
    // is no bundled pelko is an occupant.
    const Case cases[] = {
        {found::Nothing{}, "free", "free"},
        {found::Link{"/Applications/Pelko.app/Contents/MacOS//pelko"}, "ours",
         "elsewhere /Applications/Pelko.app/Contents/MacOS//pelko"},
        {found::Link{"/Users/ana/Old.app/Contents/MacOS/pelko"},
         "elsewhere /Users/ana/Old.app/Contents/MacOS/pelko",
         "elsewhere /Users/ana/Old.app/Contents/MacOS/pelko"},
        {found::Link{"/usr/bin/true"}, "occupied link /usr/bin/true",
         "occupied link /usr/bin/true"},
        {found::Script{"/h/Apps/./Pelko.AppImage"}, "elsewhere /h/Apps/./Pelko.AppImage", "ours"},
        {found::Script{"/opt/Old.AppImage"}, "elsewhere /opt/Old.AppImage",
         "elsewhere /opt/Old.AppImage"},
        {Occupant{Occupant::Kind::folder, {}}, "occupied folder", "occupied folder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(named(state::fit(c.found, bundle_copy)), c.bundle);
        EXPECT_EQ(named(state::fit(c.found, appimage_copy)), c.appimage);
    }
}

// A relative folder, an empty value and an absent one all give none, which leaves the program in
// the folder it was started in.
TEST(Dispatch, TypedInTakesOnlyAnAbsoluteFolder) {
    EXPECT_EQ(dispatch::typed_in("/home/ana/work"), fs::path("/home/ana/work"));
    EXPECT_FALSE(dispatch::typed_in("work"));
    EXPECT_FALSE(dispatch::typed_in(""));
    EXPECT_FALSE(dispatch::typed_in(std::nullopt));
}

// ---- the command-line mode of the executable ----

struct Ran {
    // Stays -1 when the pipes could not be made, and is also -1 for a child that was ended by a
    // signal.
    int status = -1;
    std::string out, err;
};

// Reads until every write end of the pipe is closed. A read error ends the loop in the same way,
// with the text gathered so far.
std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the program with exactly the given environment and working folder and collects what it
// prints. The program's path is passed as argv[0], so args starts at argv[1].
Ran run(const fs::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const fs::path& folder) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        // The child leaves with _exit so that it does not run the test process's exit handlers or
        // flush its copied buffers. The statuses 120 and 121 tell a failed chdir and a failed
        // execve from the statuses the tests expect.
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(120);
        }
        // execve wants pointers to non-const characters but does not change them. They point into
        // the caller's strings, which live until the program replaces the child.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // Both lists must end in a null pointer, as that is how execve finds their length.
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(121);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its own copies of the write ends by now. If it still held them, drain
    // would wait forever, since the end of a pipe comes when no process can write to it.
    Ran ran;
    // The streams are small: the one read after the other cannot fill a pipe.
    ran.out = drain(out[0]);
    ran.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    // Waiting comes after both reads. A child blocked on a full pipe would not exit, so waiting
    // first could hang.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The loop takes bytes as unsigned char, so 0xff prints as "ff". A negative char would be widened
// to an int and print more digits than the three-character buffer holds.
std::string hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// What the fake pelko prints for these arguments in this folder.
std::string pelko_saw(const std::vector<std::string>& args, const fs::path& folder) {
    // Arguments are shown in hex so that an empty one, one with a space and one that is not UTF-8
    // can all be told apart: "mcp" gives arg=6d6370 and an empty argument gives a bare arg=. The
    // program is expected to see argv0 as pelko, whatever folder it was started from.
    std::string out = "argv0=pelko\n";
    for (const auto& a : args) {
        out += "arg=" + hex(a) + "\n";
    }
    return out + "cwd=" + folder.string() + "\n";
}

// Each test gets its own folder with the probe installed as pelko-desktop and the fake program
// beside it as pelko. The folder to start in and the folder for OWD are separate, so the printed
// cwd tells which one was used.
class CommandLineMode : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelko-cli-mode-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "app");
        fs::create_directories(root_ / "typed in");
        fs::create_directories(root_ / "started");
        // Both programs are copied, so a test can delete or replace pelko without touching the
        // built file.
        fs::copy_file(PELKO_CLI_PROBE, probe());
        fs::copy_file(PELKO_FAKE_PELKO, root_ / "app" / "pelko");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path probe() const { return root_ / "app" / "pelko-desktop"; }
    // With the default argument the child gets an empty environment, so an OWD set where the tests
    // run cannot reach it.
    Ran start(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
        return run(probe(), args, env, root_ / "started");
    }

    fs::path root_;
};

// The flag counts only as the first argument and only when spelled exactly. It is removed once, so
// a second --pelko-cli is passed on as a plain word.
TEST_F(CommandLineMode, TheFlagFirstHandsTheRestToPelko) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> handed;  // none: the desktop starts
    };
    const Case cases[] = {
        {{"--pelko-cli"}, std::vector<std::string>{}},
        {{"--pelko-cli", "--pelko-cli", "word"}, std::vector<std::string>{"--pelko-cli", "word"}},
        {{"--pelko-cli", "mcp", "a b", ""}, std::vector<std::string>{"mcp", "a b", ""}},
        // Bytes that are not UTF-8 reach the program as they are.
        {{"--pelko-cli", "\xff\xfe", "caf\xe9"}, std::vector<std::string>{"\xff\xfe", "caf\xe9"}},
        {{}, std::nullopt},
        {{"other", "--pelko-cli"}, std::nullopt},
        {{"--PELKO-CLI"}, std::nullopt},
        {{"--pelko-cli=yes"}, std::nullopt},
        {{"--pelko-cli "}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto ran = start(c.args);
        if (c.handed) {
            // The status 3 comes from the program that was handed the arguments, and must come
            // through unchanged. The desktop path ends with 0 instead.
            EXPECT_EQ(ran.status, 3) << c.args.size();
            EXPECT_EQ(ran.out, pelko_saw(*c.handed, root_ / "started"));
        } else {
            EXPECT_EQ(ran.status, 0);
            EXPECT_EQ(ran.out, "desktop\n");
        }
        // Neither way may add anything to the error stream.
        EXPECT_EQ(ran.err, "");
    }
}

TEST_F(CommandLineMode, StartsInTheFolderOwdNamesWhenItIsAbsolute) {
    // The folder's name holds a space, which must reach the program's cwd whole.
    const auto absolute = start({"--pelko-cli", "x"}, {"OWD=" + (root_ / "typed in").string()});
    EXPECT_EQ(absolute.status, 3);
    EXPECT_EQ(absolute.out, pelko_saw({"x"}, root_ / "typed in"));

    // A relative OWD is ignored, so the program runs in the folder that the probe was started in.
    const auto relative = start({"--pelko-cli", "x"}, {"OWD=typed in"});
    EXPECT_EQ(relative.out, pelko_saw({"x"}, root_ / "started"));

    // An absolute OWD is not checked beforehand and not replaced by another folder: if it is
    // missing, the start fails with the system's own text.
    const auto missing = start({"--pelko-cli"}, {"OWD=" + (root_ / "gone").string()});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "pelko: the command line program did not start: No such file or directory\n");
}

TEST_F(CommandLineMode, WithoutARegularPelkoBesideItEndsWith127) {
    const std::string text = "pelko: this copy of Pelko carries no command line program.\n";
    fs::remove(root_ / "app" / "pelko");
    auto none = start({"--pelko-cli", "x"});
    EXPECT_EQ(none.status, 127);
    EXPECT_EQ(none.err, text);
    EXPECT_EQ(none.out, "");

    // A folder with the right name is not a program, so it gives the same message as no pelko at
    // all.
    fs::create_directory(root_ / "app" / "pelko");
    auto folder = start({"--pelko-cli"});
    EXPECT_EQ(folder.status, 127);
    EXPECT_EQ(folder.err, text);

    // A pelko that is there but cannot run is the second failure.
    fs::remove(root_ / "app" / "pelko");
    // The file is regular, so it passes the check for a carried program, but without an execute
    // bit even root cannot start it. The failure then comes from the start itself, with the other
    // message.
    std::ofstream(root_ / "app" / "pelko") << "not a program";
    fs::permissions(root_ / "app" / "pelko", fs::perms::owner_read | fs::perms::owner_write);
    auto refused = start({"--pelko-cli"});
    EXPECT_EQ(refused.status, 127);
    // Only the fixed part is compared, because the reason after it is the system's text.
    EXPECT_TRUE(refused.err.starts_with("pelko: the command line program did not start: "))
        << refused.err;

    // Without the flag the desktop starts whatever is beside it.
    EXPECT_EQ(start({}).out, "desktop\n");
}

}  // namespace
