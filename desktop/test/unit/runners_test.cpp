// Both program runners against small shell scripts.

#include "runners.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/printing.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script travels as one argument after -c, so no quoting is needed around it. The environment
// is left empty.
carried::Description shell(std::string script, std::chrono::milliseconds limit = 10s) {
    return {"/bin/sh", {"-c", std::move(script)}, {}, limit};
}

TEST(Runners, CarriedRunAnswers) {
    // On failure the text is the first line of standard error without its carriage return, so
    // "boom" is kept and "more" dropped. The stock phrase stands in only when nothing at all was
    // written: an empty first line stays empty. A byte that is not UTF-8 becomes U+FFFD.
    struct Case {
        std::string script;
        std::string output;  // success: standard output
        std::optional<carried::ProgramError::Kind> error;
        std::string text;
    } cases[] = {
        {"printf hello", "hello", std::nullopt, ""},
        {"printf 'boom\\r\\nmore' >&2; exit 1", "", carried::ProgramError::Kind::Failed, "boom"},
        {"exit 3", "", carried::ProgramError::Kind::Failed, "it gave no cause"},
        {"printf '\\nlater' >&2; exit 2", "", carried::ProgramError::Kind::Failed, ""},
        {"printf 'bad \\377 byte' >&2; exit 1", "", carried::ProgramError::Kind::Failed,
         "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        auto r = carried::run(shell(c.script));
        if (!c.error) {
            // The streamed text is evaluated only if the assertion fails, so `error()` is not
            // reached on a result that holds a value.
            ASSERT_TRUE(r.has_value()) << c.script << ": " << carried::display(r.error());
            EXPECT_EQ(*r, c.output);
        } else {
            ASSERT_FALSE(r.has_value()) << c.script;
            EXPECT_EQ(r.error().kind, *c.error);
            EXPECT_EQ(carried::display(r.error()), c.text) << c.script;
        }
    }
}

TEST(Runners, CarriedProgramGetsOnlyItsEnvironmentInTheRootFolder) {
    auto env = carried::run({"/usr/bin/env", {}, {{"ONLY", "given"}}, 10s});
    ASSERT_TRUE(env.has_value());
    // Compared whole, so a single variable inherited from the test process would fail it.
    EXPECT_EQ(*env, "ONLY=given\n");
    auto folder = carried::run({"/bin/pwd", {}, {}, 10s});
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, "/\n");
}

TEST(Runners, CarriedRunPastItsLimitIsKilled) {
    const fs::path pid_file =
        fs::temp_directory_path() / ("pelko-runner-pid-" + std::to_string(::getpid()));
    // `exec` replaces the shell with sleep under the same process id, so the number in the file is
    // that of the process the limit has to end.
    auto r = carried::run(shell("echo $$ > " + pid_file.string() + "; exec sleep 600", 1s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, carried::ProgramError::Kind::TimedOut);
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    // With 0, the kill below would address the test's own process group and succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so this requires the runner to have reaped it as well.
    EXPECT_NE(::kill(pid, 0), 0);
    fs::remove(pid_file);
}

TEST(Runners, CarriedExchange) {
    // The input arrives; one that is not read is no error.
    auto echoed = carried::exchange(shell("cat"), std::string_view("secret input"));
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->view(), "secret input");
    // Far more than a pipe holds by default on Linux, so the writer is still busy when the program
    // exits without reading. That broken pipe must not turn a successful exit into an error.
    const std::string mebibyte(1 << 20, 'x');
    auto unread = carried::exchange(shell("exit 0"), std::string_view(mebibyte));
    EXPECT_TRUE(unread.has_value());
    auto failed = carried::exchange(shell("cat >/dev/null; printf why >&2; exit 4"),
                                    std::string_view(mebibyte));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, carried::ExchangeError::Kind::Failed);
    EXPECT_EQ(failed.error().error_output.view(), "why");
    EXPECT_EQ(failed.error().exit_code, 4);
    auto killed = carried::exchange(shell("kill -9 $$"), std::nullopt);
    ASSERT_FALSE(killed.has_value());
    // A program ended by a signal has no exit status, so the code is absent rather than 0.
    EXPECT_EQ(killed.error().exit_code, std::nullopt);
    auto not_started = carried::exchange({"/nonexistent/program", {}, {}, 1s}, std::nullopt);
    ASSERT_FALSE(not_started.has_value());
    EXPECT_EQ(not_started.error().kind, carried::ExchangeError::Kind::NotStarted);
}

TEST(Runners, CarriedProgramIsARegularFileBesideTheExecutable) {
    const auto self = fs::read_symlink("/proc/self/exe");
    // The test's own binary is the one file sure to be beside the executable.
    EXPECT_EQ(carried::program(self.filename().string()), self);
    EXPECT_EQ(carried::program("no-such-program"), std::nullopt);
    // Made in the right place under a findable name, so only its not being a regular file can
    // cause the refusal.
    const fs::path folder = self.parent_path() / ("carried-folder-" + std::to_string(::getpid()));
    fs::create_directory(folder);
    EXPECT_EQ(carried::program(folder.filename().string()), std::nullopt);
    fs::remove(folder);
}

TEST(Runners, SystemRunOutcomes) {
    using os_program::Failure;
    const fs::path plain =
        fs::temp_directory_path() / ("pelko-not-executable-" + std::to_string(::getpid()));
    // Created without an execute bit, so the path exists but cannot be run. That separates
    // NotStarted from Missing, where there is no such path.
    std::ofstream(plain) << "#!/bin/sh\n";
    // Output past the cap is cut, not treated as a failure: 5000 bytes come back as 1024. The
    // 200000 case is larger than a default Linux pipe, so the runner has to read while the program
    // still writes. Both ways of handling the limit report TimedOut; the program that is left
    // running sleeps for only a second and so ends by itself.
    struct Case {
        os_program::Run run;
        std::optional<Failure> failure;
        std::size_t bytes;
    } cases[] = {
        {{"/nonexistent/program", {}, 3s}, Failure::Missing, 0},
        {{plain.string(), {}, 3s}, Failure::NotStarted, 0},
        {{"/bin/sh", {"-c", "exit 1"}, 3s}, Failure::FailedStatus, 0},
        {{"/bin/sh", {"-c", "kill -9 $$"}, 3s}, Failure::FailedStatus, 0},
        {{"/bin/sh", {"-c", "head -c 5000 /dev/zero"}, 3s, os_program::AtLimit::Kill, true, 1024},
         std::nullopt,
         1024},
        {{"/bin/sh",
          {"-c", "head -c 300000 /dev/zero"},
          3s,
          os_program::AtLimit::Kill,
          true,
          200000},
         std::nullopt,
         200000},
        {{"/bin/sh", {"-c", "exec sleep 600"}, 300ms, os_program::AtLimit::Kill},
         Failure::TimedOut,
         0},
        {{"/bin/sh", {"-c", "exec sleep 1"}, 100ms, os_program::AtLimit::Leave},
         Failure::TimedOut,
         0},
    };
    for (const auto& c : cases) {
        auto r = os_program::run(c.run);
        if (c.failure) {
            ASSERT_FALSE(r.has_value()) << c.run.arguments.size();
            EXPECT_EQ(failure_of(r), *c.failure) << os_program::code(r.error());
        } else {
            ASSERT_TRUE(r.has_value()) << os_program::code(r.error());
            EXPECT_EQ(r->size(), c.bytes);
        }
    }
    fs::remove(plain);
}

}  // namespace
