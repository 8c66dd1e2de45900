// Step processes under the job slot, and the steps on a clone of a fixture
// repository (a bare repository served as a file: remote), with fake make
// and npm first on the search path.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../support/printing.hpp"
#include "builder/child.hpp"
#include "builder/commands.hpp"
#include "builder/workshop.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop::builder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private scratch folder that lives as long as the object: created in the constructor, removed
// with all its contents in the destructor.
class Folder {
  public:
    Folder() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/pelko-builder-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::chmod(path_.c_str(), 0700);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the bytes are written and the file is no longer open for
// writing when it is made executable and later run.
void write(const fs::path& p, std::string_view bytes, bool program = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    if (program) {
        ::chmod(p.c_str(), 0755);
    }
}

// A file that cannot be opened reads as an empty string, which ended() relies on when a process
// disappears between its two looks.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns what the command wrote to stdout and drops its exit status, so a failure shows only
// through missing output or a later expectation.
std::string shell(const std::string& command) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    char buf[4096];
    while (f != nullptr) {
        const auto n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) {
            break;
        }
        out.append(buf, n);
    }
    if (f != nullptr) {
        ::pclose(f);
    }
    // Trailing newlines go, as in the shell's own $(...), so a commit id from rev-parse can be
    // compared and pasted into other commands directly.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Every line a sink saw, from any thread.
struct Seen {
    std::mutex lock;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> also;

    // The sink keeps a plain pointer to this object, so a Seen must outlive the claim that holds
    // its sink. The tests declare it before the claim for that reason.
    Sink sink() {
        return std::make_shared<const std::function<void(std::string)>>([this](std::string l) {
            // The hook is copied under the lock and called after it is released, so a hook may
            // call all(), or cancel the job, without deadlocking on this mutex.
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard guard(lock);
                lines.push_back(l);
                hook = also;
            }
            if (hook) {
                hook(l);
            }
        });
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return lines;
    }
};

// A command run by the shell from the root folder. on_stderr selects which stream becomes the
// step's answer; the path of the shell itself is passed to finish() separately.
plan::Command sh(std::string script, bool on_stderr = false) {
    return {{"-c", std::move(script)}, "/", {}, on_stderr, plan::Program::Shell};
}

// Gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 delivers nothing and only asks whether the process exists. A zombie still
        // exists, hence the look at its state below.
        if (::kill(pid, 0) != 0) {
            return true;
        }
        const auto stat = read("/proc/" + std::to_string(pid) + "/stat");
        // The program name in this file stands in parentheses and may itself contain spaces or a
        // closing one, so the search is for the last. In "41 (sleep) Z 1" it is at index 9 and the
        // state letter at 11.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Members are destroyed in reverse order: the scratch folder first, then the job slot, and the
// runtime last.
class BuilderSteps : public ::testing::Test {
  protected:
    runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
    Running running;
    Folder t;

    template <class T>
    T wait(boost::asio::awaitable<T> a) {
        return rt.block_on(std::move(a));
    }
};

TEST_F(BuilderSteps, OneClaimAtATimeEachWithTheNextMarker) {
    std::string first_marker;
    {
        // A claim holds the slot for as long as it lives, so the inner block has to end before the
        // next claim can succeed.
        auto first = running.claim(quiet());
        ASSERT_TRUE(first.has_value());
        first_marker = first->marker();
        EXPECT_EQ(failure_of(running.claim(quiet())), BuilderError::Busy);
    }
    auto next = running.claim(quiet());
    ASSERT_TRUE(next.has_value());
    // A marker is the process id, a dash and a counter: after 4711-3 comes 4711-4. The claim
    // refused as busy in between uses up no number.
    const auto dash = first_marker.find('-');
    EXPECT_EQ(first_marker.substr(0, dash), std::to_string(::getpid()));
    EXPECT_EQ(next->marker(), first_marker.substr(0, dash + 1) +
                                  std::to_string(std::stoull(first_marker.substr(dash + 1)) + 1));
}

TEST_F(BuilderSteps, AStepGetsOnlyItsEnvironmentInAGroupOfItsOwn) {
    ::setenv("PELKO_BUILDER_TEST_PARENT", "leaks", 1);
    Seen seen;
    auto claim = running.claim(seen.sink());
    ASSERT_TRUE(claim.has_value());
    // $$ stays the id of the step's own shell even inside the command substitution, so both
    // numbers on the last line describe the same process. A is passed twice to show that the later
    // value wins.
    auto step = claim->finish(sh("env; echo pgid=$(ps -o pgid= $$ | tr -d ' ') pid=$$"), "/bin/sh",
                              {{"PATH", "/usr/bin:/bin"}, {"A", "1"}, {"A", "2"}});
    auto r = wait(std::move(step));
    ASSERT_TRUE(r.has_value());
    // The result has two layers: the outer one says how the step ended, the inner one whether its
    // answer stream was read to the end.
    ASSERT_TRUE(r->has_value());
    const auto lines = **r;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PELKO_BUILD_STEP=" + claim->marker()),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "A=2"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "A=1"), lines.end());
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("PELKO_BUILDER_TEST_PARENT"), std::string::npos);
    }
    const auto& last = lines.back();
    // Skips the five characters of "pgid=" and stops at the space: "pgid=812 pid=812" gives "812".
    // Equal numbers mean the step leads its own process group.
    const auto pgid = last.substr(5, last.find(' ') - 5);
    EXPECT_EQ(last, "pgid=" + pgid + " pid=" + pgid);
    EXPECT_EQ(seen.all(), lines);
}

TEST_F(BuilderSteps, OutcomesAndTheAnswerStream) {
    auto claim = running.claim(quiet());
    ASSERT_TRUE(claim.has_value());
    // A step that ran and ended badly, by exit status or by signal, is StepFailed. One that could
    // not be started, for want of its program or its folder, is Failed.
    struct Case {
        const char* name;
        plan::Command command;
        std::filesystem::path program;
        std::expected<std::vector<std::string>, BuilderError> result;
    } cases[] = {
        {"success", sh("echo out; echo err >&2"), "/bin/sh", std::vector<std::string>{"out"}},
        {"answer on stderr", sh("echo out; echo err >&2", true), "/bin/sh",
         std::vector<std::string>{"err"}},
        {"exit 3", sh("exit 3"), "/bin/sh", std::unexpected(BuilderError::StepFailed)},
        {"a signal", sh("kill -9 $$"), "/bin/sh", std::unexpected(BuilderError::StepFailed)},
        {"no program", sh(""), "/nonexistent/program", std::unexpected(BuilderError::Failed)},
        {"no folder",
         {{"-c", "true"}, "/nonexistent", {}, false, plan::Program::Shell},
         "/bin/sh",
         std::unexpected(BuilderError::Failed)},
    };
    for (auto& c : cases) {
        // All the cases run on one claim, so a failed step does not stop the claim from running
        // the next one; only a cancel does, as a later test shows.
        auto step = claim->finish(c.command, c.program, {});
        auto r = wait(std::move(step));
        if (c.result) {
            ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
            EXPECT_EQ(**r, *c.result) << c.name;
        } else {
            EXPECT_EQ(failure_of(r), c.result.error()) << c.name;
        }
    }
}

TEST_F(BuilderSteps, ManyLinesAllReachTheSinkAndTheFirst2000AreKept) {
    Seen seen;
    auto claim = running.claim(seen.sink());
    ASSERT_TRUE(claim.has_value());
    auto step = claim->finish(sh("seq 1 2500"), "/bin/sh", {});
    auto r = wait(std::move(step));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->size(), 2000u);
    EXPECT_EQ((*r)->back(), "2000");
    const auto all = seen.all();
    ASSERT_EQ(all.size(), 2500u);
    EXPECT_EQ(all.back(), "2500");
}

TEST_F(BuilderSteps, CancelKillsTheStepsGroupAndRefusesLaterSteps) {
    const auto pid_file = t.path() / "background";
    Seen seen;
    // Cancels from inside the sink, while the step is still running. The script prints this line
    // after it has written the pid file, so the file is complete by the time of the cancel.
    seen.also = [this](const std::string& line) {
        if (line == "started") {
            running.cancel();
        }
    };
    auto claim = running.claim(seen.sink());
    ASSERT_TRUE(claim.has_value());
    // The final wait keeps the shell alive until it is killed. The background sleep stays in the
    // shell's process group, so a kill of the shell alone would leave it running.
    auto step = claim->finish(
        sh("sleep 600 & echo $! > " + pid_file.string() + "; echo started; wait"), "/bin/sh", {});
    EXPECT_EQ(failure_of(wait(std::move(step))), BuilderError::Cancelled);
    EXPECT_TRUE(ended(std::stoi(read(pid_file))));
    // The slot must forget the group once it is dead, as its number may later belong to other
    // processes.
    EXPECT_FALSE(running.with_slot([](Slot& s) { return s.group.has_value(); }));

    const auto never = t.path() / "never";
    // Cancelling sticks to the claim: a later step is refused before its process starts, so the
    // file is never created.
    auto later = claim->finish(sh("touch " + never.string()), "/bin/sh", {});
    EXPECT_EQ(failure_of(wait(std::move(later))), BuilderError::Cancelled);
    EXPECT_FALSE(fs::exists(never));
}

TEST_F(BuilderSteps, WhatAStepLeftRunningIsKilledAndTheStepSucceeds) {
    const auto pid_file = t.path() / "background";
    auto claim = running.claim(quiet());
    ASSERT_TRUE(claim.has_value());
    // The shell exits at once, but the sleep has inherited its output and would hold the answer
    // stream open for ten minutes. Killing the rest of the group ends that hold, and the step
    // still counts as a success.
    auto step = claim->finish(sh("sleep 600 & echo $! > " + pid_file.string() + "; echo done"),
                              "/bin/sh", {});
    auto r = wait(std::move(step));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, std::vector<std::string>{"done"});
    EXPECT_TRUE(ended(std::stoi(read(pid_file))));
}

TEST_F(BuilderSteps, AnAnswerStreamHeldOutsideTheGroupIsGivenUpAfterTheGrace) {
    const auto pid_file = t.path() / "outside";
    auto claim = running.claim(quiet());
    ASSERT_TRUE(claim.has_value());
    // setsid moves the sleep to a session and group of its own, out of reach of the group kill,
    // while it keeps the inherited output open. The loop holds the shell back until the pid file
    // has content, so the move is done before the shell exits; exec keeps the recorded pid valid.
    auto step = claim->finish(
        sh("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 60' & while [ ! -s " +
           pid_file.string() + " ]; do :; done; echo line"),
        "/bin/sh", {});
    auto r = wait(std::move(step));
    ASSERT_TRUE(r.has_value());
    // The shell itself exited with 0, so the step succeeds, but its stream never ended and there
    // is no answer. The test then has to kill the sleep itself.
    EXPECT_FALSE(r->has_value());
    ::kill(std::stoi(read(pid_file)), SIGKILL);
}

// A fixture product repository: main with the files the bundle proves, a
// side commit off main, served as a bare repository.
class BuilderRepository : public BuilderSteps {
  protected:
    fs::path bare, work, bin, data, clone;
    std::string main_commit, side_commit;

    // Builds the working repository, its bare copy and the fake tools, then points HOME and PATH
    // of the whole process at them. Later tests steer the fake make through two files in HOME:
    // gates-exit holds the exit status of its gates, and make-hook is shell text it runs at the
    // end of a release.
    void SetUp() override {
        bare = t.path() / "pelko.git";
        work = t.path() / "work";
        bin = t.path() / "bin";
        data = t.path() / "data";
        clone = data / "builds" / "pelko";
        // An empty environment, a HOME in the scratch folder and no system configuration keep the
        // git settings of the machine, such as signing or hooks, out of the fixture's commits.
        const std::string git = "env -i PATH=/usr/bin:/bin HOME=" + t.path().string() +
                                " GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t -C " +
                                work.string() + " ";
        fs::create_directories(work);
        // The repository's own entries of the release builder: the gates,
        // the database tree, the bundler and the AppImage runtime.
        const fs::path source = PELKO_SOURCE_DIR;
        for (const char* file : {"package.json", "desktop/package.json", "desktop/bundler.json",
                                 "desktop/bundler/bundler.mjs", "desktop/database-tree/build.sh",
                                 "desktop/database-tree/postgresql.pin", "tools/appimage/runtime.c",
                                 "web/static/logo.png"}) {
            fs::create_directories((work / file).parent_path());
            fs::copy_file(source / file, work / file);
        }
        // The build writes into target/ and desktop/database/ inside the clone; ignoring them
        // keeps its output from appearing as untracked files.
        write(work / ".gitignore", "/target/\n/desktop/binaries/\n/desktop/database/\n");
        shell(git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m one");
        // The side commit sits one step beyond main. The bare copy takes both branches, so the
        // commit exists at the remote but is not reachable from main.
        shell(git + "checkout -q -b side && echo side > " + (work / "side.txt").string() + " && " +
              git + "add -A && " + git + "commit -q -m side && " + git + "checkout -q main");
        main_commit = shell(git + "rev-parse main");
        side_commit = shell(git + "rev-parse side");
        shell("git clone -q --bare " + work.string() + " " + bare.string());
        // A fake make: programs from /bin/true (pelko-desktop a script that
        // shows what the AppImage runtime gives it), gates that show their
        // base and fail when asked to.
        write(
            bin / "make",
            "#!/bin/sh\n"
            "echo \"make $*\"\n"
            "case $1 in\n"
            "gates) echo \"BASE_REF=$BASE_REF\"; exit $(cat \"$HOME/gates-exit\" 2>/dev/null || "
            "echo 0);;\n"
            "release)\n"
            "  mkdir -p \"$PELKO_TARGET_DIR/release\"\n"
            "  for item in ${2#RELEASE_PROGRAMS=}; do\n"
            "    cp /bin/true \"$PELKO_TARGET_DIR/release/${item#*:}\"\n"
            "  done\n"
            "  printf '#!/bin/sh\\necho \"desktop APPIMAGE=$APPIMAGE OWD=$OWD APPDIR=$APPDIR\"\\n' "
            "> \"$PELKO_TARGET_DIR/release/pelko-desktop\"\n"
            "  [ -f \"$HOME/make-hook\" ] && . \"$HOME/make-hook\"\n"
            "  exit 0;;\n"
            "esac\n"
            "exit 2\n",
            true);
        // git is reached through this first folder of the search path, so a test can replace it
        // here or, with a path of this folder alone, take it away.
        fs::create_symlink("/usr/bin/git", bin / "git");
        ::setenv("HOME", t.path().c_str(), 1);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }

    // Claims the slot and unwraps the claim directly, so no other workshop may be alive at the
    // call. That is why the tests put each workshop in a block of its own.
    Workshop shop(Sink sink = quiet()) {
        Environment env{{{"HOME", t.path().string()}}, {bin, "/usr/bin", "/bin"}};
        return Workshop{std::move(*running.claim(std::move(sink))), std::move(env),
                        plan::Source{"file://" + bare.string(), "file"}, clone};
    }

    Host host() {
        Host h;
        // The fixture owns the slot; the empty deleter keeps the host's shared pointer from
        // destroying it.
        h.running = std::shared_ptr<Running>(&running, [](Running*) {});
        // Hosts made by one fixture share this record, so a bundle recorded through one is seen,
        // or dropped, through another.
        h.bundled = bundled;
        h.emit_line = [this](json::Value v) {
            std::lock_guard guard(events_lock);
            events.push_back(json::write(v));
        };
        h.data_folder = [this] { return std::optional<fs::path>(data); };
        h.remote = plan::Source{"file://" + bare.string(), "file"};
        return h;
    }

    std::expected<json::Value, BuilderError> command(Answered a) { return wait(std::move(a)); }

    std::shared_ptr<Bundled> bundled = std::make_shared<Bundled>();
    std::mutex events_lock;
    std::vector<std::string> events;
};

// The clone goes into no folder another local user could lead it to: not
// through builds/ planted as a link, nor into a builds/ of that user's
// (made so by root, where the test runs as root).
TEST_F(BuilderRepository, ClonesIntoNoFolderAnotherUserPlanted) {
    const fs::path elsewhere = t.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(data);
    fs::create_directory_symlink(elsewhere, data / "builds");
    {
        auto s = shop();
        EXPECT_FALSE(wait(s.checkout(main_commit)).has_value());
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "cloned through the link";
    // Only root may give a folder to another user, so the second half is left out elsewhere.
    if (::geteuid() != 0) {
        return;
    }
    fs::remove(data / "builds");
    fs::create_directories(data / "builds");
    ASSERT_EQ(::chown((data / "builds").c_str(), 1234, 1234), 0);
    {
        auto s = shop();
        EXPECT_FALSE(wait(s.checkout(main_commit)).has_value());
    }
    EXPECT_TRUE(fs::is_empty(data / "builds")) << "cloned into another user's folder";
}

TEST_F(BuilderRepository, ChecksOutReusesATrustedCloneAndReplacesAnUntrustedOne) {
    {
        auto s = shop();
        auto r = wait(s.checkout(main_commit));
        ASSERT_TRUE(r.has_value()) << code(r.error());
    }
    EXPECT_EQ(shell("git -C " + clone.string() + " rev-parse HEAD"), main_commit);
    EXPECT_EQ(fs::status(clone.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
    // A file inside .git is no change to the working tree, so it tells a reused clone, where it
    // survives, from a fresh one, where it is gone.
    write(clone / ".git" / "kept-marker", "");
    {
        auto s = shop();
        ASSERT_TRUE(wait(s.checkout(main_commit)).has_value());
    }
    EXPECT_TRUE(fs::exists(clone / ".git" / "kept-marker"));

    // An exclude file, a hooks path, then objects borrowed from another
    // store: untrusted. The gates refuse it; the checkout clones afresh.
    for (const std::string& change :
         {std::string("echo x > .git/info/exclude"),
          std::string("git config core.hooksPath /tmp/hooks"),
          "echo " + (bare / "objects").string() + " > .git/objects/info/alternates"}) {
        shell("cd " + clone.string() + " && mkdir -p .git/info .git/objects/info && " + change);
        {
            auto s = shop();
            // The gates only prove the clone and report it; the checkout below is what replaces
            // it.
            EXPECT_EQ(failure_of(wait(s.gates(main_commit))), BuilderError::Dirty) << change;
        }
        {
            auto s = shop();
            ASSERT_TRUE(wait(s.checkout(main_commit)).has_value()) << change;
        }
        EXPECT_FALSE(fs::exists(clone / ".git" / "kept-marker")) << change;
        // The fresh clone has no marker, so it is planted again for the next round.
        write(clone / ".git" / "kept-marker", "");
    }

    auto s = shop();
    // The commit can be fetched from the remote, so the refusal comes from its not being on main.
    EXPECT_EQ(failure_of(wait(s.checkout(side_commit))), BuilderError::NotOnMain);
}

TEST_F(BuilderRepository, AFailingIntegrityCheckClonesOnceMore) {
    {
        auto s = shop();
        ASSERT_TRUE(wait(s.checkout(main_commit)).has_value());
    }
    write(clone / ".git" / "kept-marker", "");
    // A git that fails fsck once.
    fs::remove(bin / "git");
    // This wrapper fails the first fsck it sees, leaves a file to remember that, and passes
    // everything else to the real git. The link had to be removed first, since writing through it
    // would reach /usr/bin/git itself.
    write(bin / "git",
          "#!/bin/sh\nfor a; do [ \"$a\" = fsck ] && [ ! -e \"$HOME/fsck-failed\" ] && "
          "{ touch \"$HOME/fsck-failed\"; exit 1; }; done\nexec /usr/bin/git \"$@\"\n",
          true);
    auto s = shop();
    ASSERT_TRUE(wait(s.checkout(main_commit)).has_value());
    // Shows that the checkout really ran fsck; the missing marker below shows that the clone was
    // then replaced.
    EXPECT_TRUE(fs::exists(t.path() / "fsck-failed"));
    EXPECT_FALSE(fs::exists(clone / ".git" / "kept-marker"));
}

TEST_F(BuilderRepository, TheProofsFindEveryChange) {
    {
        auto s = shop();
        ASSERT_TRUE(wait(s.checkout(main_commit)).has_value());
    }
    struct Case {
        const char* name;
        std::string change, undo;
    } cases[] = {
        {"a changed file", "echo changed >> package.json", "git checkout -q -- package.json"},
        {"an untracked file", "echo new > new.txt", "rm new.txt"},
        {"a deleted file", "rm package.json", "git checkout -q -- package.json"},
    };
    for (const auto& c : cases) {
        shell("cd " + clone.string() + " && " + c.change);
        {
            auto s = shop();
            EXPECT_EQ(failure_of(wait(s.at(main_commit))), BuilderError::Dirty) << c.name;
        }
        shell("cd " + clone.string() + " && " + c.undo);
        // With the change undone the same proof passes, so the refusal came from that change alone
        // and the next case starts from a clean clone.
        auto s = shop();
        EXPECT_TRUE(wait(s.at(main_commit)).has_value()) << c.name;
    }
    auto s = shop();
    // The tree is clean here but stands at the main commit, so asking for another commit is
    // refused as well.
    EXPECT_EQ(failure_of(wait(s.at(side_commit))), BuilderError::Dirty);
    EXPECT_TRUE(
        wait(s.committed({"package.json", "desktop/bundler.json"}, main_commit)).has_value());
    // Reading package.json through the link still gives the committed bytes, so a comparison of
    // contents alone would pass. The proof must also notice that the file has become a link.
    fs::rename(clone / "package.json", clone / "real.json");
    fs::create_symlink("real.json", clone / "package.json");
    EXPECT_EQ(failure_of(wait(s.committed({"package.json"}, main_commit))), BuilderError::Dirty);
}

TEST_F(BuilderRepository, WithoutGitTheCheckoutRemovesTheCloneAndTheProofsFail) {
    {
        auto s = shop();
        ASSERT_TRUE(wait(s.checkout(main_commit)).has_value());
    }
    fs::remove(bin / "git");
    // The search path is the fixture's folder alone; with /usr/bin on it the system's git would
    // still be found.
    Environment env{{}, {bin}};
    auto make = [&] {
        return Workshop{std::move(*running.claim(quiet())), env,
                        plan::Source{"file://" + bare.string(), "file"}, clone};
    };
    {
        auto s = make();
        // This comes before the checkout, which deletes the clone. Without git nothing can be
        // proved, and the gates report that as Dirty and not as a missing tool.
        EXPECT_EQ(failure_of(wait(s.gates(main_commit))), BuilderError::Dirty);
    }
    auto s = make();
    EXPECT_EQ(failure_of(wait(s.checkout(main_commit))), BuilderError::ToolMissing);
    EXPECT_FALSE(fs::exists(clone));
}

TEST_F(BuilderRepository, CommandsFromCheckoutToTheReleaseFiles) {
    auto h = host();
    // Caller and argument rules come before anything runs.
    EXPECT_EQ(failure_of(command(checkout(h, "tab-1", main_commit))), BuilderError::Caller);
    EXPECT_EQ(failure_of(cancel(h, "tab-1")), BuilderError::Caller);
    EXPECT_EQ(failure_of(command(checkout(h, "main", "ABC"))), BuilderError::Commit);
    EXPECT_EQ(failure_of(command(bundle(h, "main", {main_commit, "LINUX_X86_64", "1.4"}))),
              BuilderError::Version);
    EXPECT_EQ(failure_of(command(bundle(h, "main", {main_commit, "linux", "1.4.2"}))),
              BuilderError::Target);
    // None of the refused calls has created even the data folder.
    EXPECT_FALSE(fs::exists(data));
    // Cancelling from the right caller succeeds even when nothing is running.
    EXPECT_TRUE(cancel(h, "main").has_value());

    ASSERT_TRUE(command(checkout(h, "main", main_commit)).has_value());
    ASSERT_TRUE(command(gates_run(h, "main", main_commit)).has_value());
    {
        std::lock_guard guard(events_lock);
        EXPECT_NE(std::find(events.begin(), events.end(),
                            R"({"step":"gates","text":"BASE_REF=)" + main_commit + R"("})"),
                  events.end());
    }
    // Makes the fake make's gates exit with 1. The file stays in place, and the bundle below
    // succeeds regardless.
    write(t.path() / "gates-exit", "1");
    EXPECT_EQ(failure_of(command(gates_run(h, "main", main_commit))), BuilderError::StepFailed);

    const BundleJob job{main_commit, "LINUX_X86_64", "1.4.2"};
    auto built = command(bundle(h, "main", job));
    ASSERT_TRUE(built.has_value()) << code(built.error());
    EXPECT_EQ(json::write(*built), R"("Pelko_1.4.2_amd64.AppImage")");
    EXPECT_EQ(read(data / "builds/pelko/desktop/database/tree"), "/usr/lib/postgresql/15\n");

    // The AppImage: the AppDir behind the runtime, run extracted and, where
    // FUSE works, mounted.
    const auto image =
        data / "builds/pelko/target/release/bundle/appimage/Pelko_1.4.2_amd64.AppImage";
    // The AppImage is a runtime with a squashfs image behind it; unsquashfs needs the byte offset
    // where that image begins.
    const auto offset = shell(image.string() + " --appimage-offset");
    const auto listing_of_image = shell("unsquashfs -o " + offset + " -l " + image.string());
    for (const char* entry :
         {"squashfs-root/AppRun", "squashfs-root/usr/bin/pelko-desktop",
          "squashfs-root/usr/bin/pelko", "squashfs-root/usr/bin/pelko-local-hub",
          "squashfs-root/usr/bin/pelko-hub", "squashfs-root/usr/bin/pelko-gateway",
          "squashfs-root/usr/bin/pelko-link", "squashfs-root/usr/lib/Pelko/database/tree"}) {
        // The newline makes the match run to the end of the entry; without it usr/bin/pelko would
        // also be found in usr/bin/pelko-hub.
        EXPECT_NE(listing_of_image.find(std::string(entry) + "\n"), std::string::npos) << entry;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string tmp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    // With this variable set the runtime unpacks the image into the temporary folder and runs it
    // from there, which needs no FUSE. OWD must be the folder it was started from.
    const auto extracted =
        shell("cd " + t.path().string() + " && APPIMAGE_EXTRACT_AND_RUN=1 " + image.string());
    EXPECT_TRUE(extracted.starts_with("desktop APPIMAGE=" + image.string() +
                                      " OWD=" + t.path().string() + " APPDIR=" + tmp +
                                      "/appimage_extracted_"))
        << extracted;
    // Without the FUSE device or its helper the mounted run is left out, not failed.
    if (fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3")) {
        const auto mounted = shell("cd / && " + image.string());
        EXPECT_TRUE(mounted.starts_with("desktop APPIMAGE=" + image.string() +
                                        " OWD=/ APPDIR=" + tmp + "/.mount_pelko"))
            << mounted;
    }
    EXPECT_TRUE(fs::is_directory(data / "builds/database-tree"));
    auto files = command(release_files(h, "main", "LINUX_X86_64", "1.4.2"));
    ASSERT_TRUE(files.has_value()) << code(files.error());
    const auto listing = json::write(*files);
    EXPECT_NE(listing.find(R"({"name":"SHA256SUMS","sha256":")"), std::string::npos);
    // 93 is the size of SHA256SUMS with a single entry: 64 hex digits, two separating characters,
    // the 26 characters of the AppImage's name and a newline.
    EXPECT_NE(listing.find(R"(,"size":93}],"updater":"Pelko_1.4.2_amd64.AppImage"})"),
              std::string::npos);
    EXPECT_EQ(failure_of(command(release_files(h, "main", "LINUX_X86_64", "1.4.3"))),
              BuilderError::Bundle);

    // A byte of the AppImage changed afterwards.
    write(data / "builds/pelko/target/release/bundle/appimage/Pelko_1.4.2_amd64.AppImage",
          "imagf\n");
    EXPECT_EQ(failure_of(command(release_files(h, "main", "LINUX_X86_64", "1.4.2"))),
              BuilderError::Bundle);

    // A program for another machine; a steering file an earlier phase
    // changed. Neither replaces the recorded bundle.
    struct Case {
        const char* name;
        // Run by the fake make after it has written the programs. The first hook overwrites the
        // byte at offset 18 of an ELF file, the machine field: octal 267 is 183, the number for
        // aarch64. conv=notrunc leaves the rest of the program as it was.
        std::string hook;
        BuilderError error;
    } cases[] = {
        {"aarch64",
         "printf '\\267' | dd of=\"$PELKO_TARGET_DIR/release/pelko-hub\" bs=1 seek=18 conv=notrunc "
         "2>/dev/null\n",
         BuilderError::Bundle},
        {"steering file", "echo '{}' > desktop/bundler.json\n", BuilderError::Dirty},
    };
    for (const auto& c : cases) {
        write(t.path() / "make-hook", c.hook);
        EXPECT_EQ(failure_of(command(bundle(h, "main", job))), c.error) << c.name;
        fs::remove(t.path() / "make-hook");
        // Restores the steering file, which would otherwise make every later proof in this clone
        // fail.
        shell("git -C " + clone.string() + " checkout -q -- desktop/bundler.json");
    }
    std::lock_guard guard(bundled->lock);
    // Both failed attempts leave the record of the earlier, successful bundle standing.
    ASSERT_TRUE(bundled->bundle.has_value());
    EXPECT_EQ(bundled->bundle->version, "1.4.2");
}

TEST_F(BuilderRepository, TwoStepsAtOnceOneIsBusyAndCancelStopsTheOther) {
    ASSERT_TRUE(command(checkout(host(), "main", main_commit)).has_value());
    // The gates step reaches this npm, prints one line and then blocks, which keeps the slot taken
    // until the cancel.
    write(bin / "npm", "#!/bin/sh\necho waiting\nexec sleep 600\n", true);
    auto h = host();
    std::atomic<bool> saw{false};
    h.emit_line = [&saw](json::Value v) {
        if (json::write(v) == R"({"step":"gates","text":"waiting"})") {
            saw = true;
        }
    };
    // command() blocks until the step ends, so it needs a thread of its own while this one tries
    // the second checkout.
    auto gates =
        std::async(std::launch::async, [&] { return command(gates_run(h, "main", main_commit)); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The line proves that the step is running and holds the slot; without this wait the checkout
    // below could win the slot instead.
    while (!saw && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(saw);
    {
        std::lock_guard guard(bundled->lock);
        // A record planted by hand, to see what a refused checkout does to it.
        bundled->bundle = Bundle{main_commit, "1.4.2", "/x", {}, false};
    }
    EXPECT_EQ(failure_of(command(checkout(host(), "main", main_commit))), BuilderError::Busy);
    // The checkout drops the recorded bundle even though it is then refused as busy, so
    // release_files has nothing to offer and answers Bundle.
    EXPECT_FALSE(bundled->bundle.has_value());
    EXPECT_EQ(failure_of(command(release_files(host(), "main", "LINUX_X86_64", "1.4.2"))),
              BuilderError::Bundle);
    ASSERT_TRUE(cancel(h, "main").has_value());
    // The result arrives because the cancel killed the sleep, long before its ten minutes were
    // over.
    EXPECT_EQ(failure_of(gates.get()), BuilderError::Cancelled);
}

}  // namespace
