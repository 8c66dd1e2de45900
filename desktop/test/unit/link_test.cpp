// The device link: the folders and port file, what the agent prints, the
// status events, the supervision of a stand-in agent (a shell script that
// answers from files in its home folder) and the three commands through the
// router.

#include "link/link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "../support/printing.hpp"
#include "../support/reserved_port.hpp"
#include "commands.hpp"
#include "json/write.hpp"

namespace {

using pelko_desktop::test_ports::ReservedPort;
using pelko_desktop::test_printing::failure_of;

namespace fs = std::filesystem;
using namespace pelko_desktop;
using namespace pelko_desktop::link;
using namespace std::chrono_literals;

// The longest that wait_for polls. A wait that succeeds returns at once, so a generous limit costs
// time only when a test fails.
constexpr auto deadline = 20s;

// Makes missing parent folders and replaces what the file held. The stream is a temporary, so the
// file is written and closed when the statement ends and the agent can read it right after.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that is not there reads as empty text, which lets the tests look at the agent's log
// before its first call.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls the condition, testing it before the clock so that one already true succeeds at once. It
// returns false at the deadline and does not fail the test itself, so the caller can add what it
// saw.
template <class Done>
bool wait_for(Done done) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A fresh folder for one test, removed with everything in it when the object goes out of scope.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/pelko-link-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// ---- the port file and the folders ----

TEST(LinkFolders, ReadsOnlyAPortWrittenAsDigitsAndOneLineFeed) {
    TempDir dir;
    // No port means that the file is refused.
    struct Case {
        std::string bytes;
        std::optional<std::uint16_t> port;
    };
    // Digits with at most one line feed, and nothing before or after them. A leading zero is
    // allowed, so 08080 is 8080. The value must lie from 1 to 65535: 70000 is refused and not cut
    // down to 16 bits, which would give 4464.
    const Case cases[] = {
        {"8080\n", 8080},   {"8080", 8080},
        {"65535\n", 65535}, {"08080", 8080},
        {"8080\n\n", {}},   {"8080\r\n", {}},
        {" 8080", {}},      {"+8080", {}},
        {"0", {}},          {"65536", {}},
        {"", {}},           {"70000", {}},
        {"12a", {}},        {"1234567890123456789", {}},
    };
    for (const auto& c : cases) {
        put(dir.path() / "pelko-port", c.bytes);
        EXPECT_EQ(read_port(dir.path()), c.port) << c.bytes;
    }
    // The file has to go first, for the missing file case and because a link cannot be made over
    // an existing name.
    fs::remove(dir.path() / "pelko-port");
    EXPECT_EQ(read_port(dir.path()), std::nullopt) << "no file";
    put(dir.path() / "real", "8080\n");
    // The link points to a file with a valid port, so a refusal can come only from its being a
    // link.
    fs::create_symlink(dir.path() / "real", dir.path() / "pelko-port");
    EXPECT_EQ(read_port(dir.path()), std::nullopt) << "a link is not followed";
}

TEST(LinkFolders, WritesThePortFileOnceOwnerOnly) {
    TempDir dir;
    // The result is an error, so false means success here and in the folder functions below.
    ASSERT_FALSE(write_port(dir.path(), 41234));
    EXPECT_EQ(slurp(dir.path() / "pelko-port"), "41234\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "pelko-port").c_str(), &st), 0);
    // The mask leaves out the file type bits, which stat returns in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(write_port(dir.path(), 9000)) << "an existing file is never rewritten";
    EXPECT_EQ(slurp(dir.path() / "pelko-port"), "41234\n");
    // A missing folder is an error. The function does not create it.
    EXPECT_TRUE(write_port(dir.path() / "missing", 9000));
}

// Follows one set of folders through a whole life: a first join, a second one, a failed swap and
// an interrupted one. Each step starts from what the step before left, so their order matters.
TEST(LinkFolders, SwapsTheNextFolderInAndPutsTheOldOneBack) {
    TempDir dir;
    // The three folders are siblings, which lets a swap be done by renaming.
    const auto f = LinkFolders::below(dir.path());
    EXPECT_EQ(f.device, dir.path() / "link/device");
    EXPECT_EQ(f.next, dir.path() / "link/device.next");
    EXPECT_EQ(f.old, dir.path() / "link/device.old");

    // The first join: next becomes the device, nothing left behind.
    ASSERT_FALSE(f.prepare_next());
    // prepare_next also makes the parent folder, open to its owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(f.device.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The text in device.json marks which folder is which after the renames.
    put(f.next / "device.json", "first");
    ASSERT_FALSE(f.take_next());
    EXPECT_EQ(slurp(f.device / "device.json"), "first");
    EXPECT_FALSE(fs::exists(f.next));
    EXPECT_FALSE(fs::exists(f.old));

    // Again: the former device is set aside as old.
    ASSERT_FALSE(f.prepare_next());
    put(f.next / "device.json", "second");
    ASSERT_FALSE(f.take_next());
    EXPECT_EQ(slurp(f.device / "device.json"), "second");
    EXPECT_EQ(slurp(f.old / "device.json"), "first");

    // No next folder: the rename fails after the device was moved aside,
    // and the device is put back.
    ASSERT_FALSE(remove_folder(f.old));
    // The second swap's old folder was removed just before, so an old folder found after this call
    // could only be one that the failed swap left behind.
    EXPECT_TRUE(f.take_next());
    EXPECT_EQ(slurp(f.device / "device.json"), "second");
    EXPECT_FALSE(fs::exists(f.old));

    // An interrupted swap: only old and next; recover puts old back.
    fs::rename(f.device, f.old);
    put(f.next / "device.json", "half");
    ASSERT_FALSE(f.recover());
    EXPECT_EQ(slurp(f.device / "device.json"), "second");
    EXPECT_TRUE(fs::exists(f.next)) << "next stays until the next join";
    // The half-written folder from the interrupted join must not leak into the next one, so
    // prepare_next clears it.
    ASSERT_FALSE(f.prepare_next());
    EXPECT_FALSE(fs::exists(f.next));
}

TEST(LinkFolders, TreatsLinksAsEntriesNotAsFolders) {
    TempDir dir;
    const auto f = LinkFolders::below(dir.path());
    fs::create_directories(dir.path() / "elsewhere/inside");
    fs::create_directories(f.device.parent_path());
    // A link named device counts as existing: recover does nothing.
    fs::create_directories(f.old);
    // With old present as well, a recover that looked through the link or ignored it might try to
    // move old into place.
    fs::create_directory_symlink(dir.path() / "elsewhere", f.device);
    ASSERT_FALSE(f.recover());
    EXPECT_TRUE(fs::exists(f.old));
    // remove_folder removes the link, not what it points to.
    ASSERT_FALSE(remove_folder(f.device));
    // Asks about the link itself. exists would follow it and speak of the folder it points to.
    EXPECT_FALSE(fs::is_symlink(f.device));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/inside"));
    // Removing what is not there counts as success, so callers need no check beforehand.
    EXPECT_FALSE(remove_folder(dir.path() / "never-there"));

    // The link folder itself a link to a folder: prepare_next refuses and
    // removes nothing.
    TempDir other;
    const auto g = LinkFolders::below(other.path());
    fs::create_directories(other.path() / "real/device.next");
    fs::create_directory_symlink(other.path() / "real", other.path() / "link");
    // True is the refusal. Had the link been followed, the device.next behind it would have been
    // deleted as a leftover, which the next check rules out.
    EXPECT_TRUE(g.prepare_next());
    EXPECT_TRUE(fs::exists(other.path() / "real/device.next"));
}

// ---- what the agent prints ----

TEST(LinkPrinted, ReadsTheReadyAndPortTakenLines) {
    // A case expects a ready port, the port-taken report or, with neither set, a line that means
    // nothing to the supervisor.
    struct Case {
        std::string line;
        std::optional<std::uint16_t> ready;
        bool taken = false;
    };
    // Ends in a space, so each case adds its fields directly.
    const std::string ready =
        R"(time=2026-01-01T00:00:00Z level=INFO msg="the device link is ready" )";
    const Case cases[] = {
        {ready + "local=127.0.0.1:41234 key=abcd\n", 41234},
        {ready + "local=\"127.0.0.1:41234\"", 41234},
        {ready + "local=127.8.9.1:5", 5},
        {ready + "key=x\tlocal=[::1]:7000\r\n", 7000},
        {ready + "local=192.168.1.5:41234", {}},
        {ready + "local=127.0.0.1:0", {}},
        {ready + "local=[::2]:7000", {}},
        {ready + "local=127.0.0.1:70000", {}},
        {ready + "key=x", {}},
        {"level=INFO msg=the device link is ready local=127.0.0.1:41234", {}},
        {"level=ERROR msg=\"listen tcp 127.0.0.1:1: bind: address already in use\"", {}, true},
        {"level=INFO msg=\"the device link stopped\"", {}},
    };
    for (const auto& c : cases) {
        const auto seen = device_line(c.line);
        if (c.taken) {
            EXPECT_TRUE(seen && std::holds_alternative<PortTakenLine>(*seen)) << c.line;
        } else if (c.ready) {
            // The kind is asserted first because std::get throws when the line was read as
            // something else.
            ASSERT_TRUE(seen && std::holds_alternative<ReadyLine>(*seen)) << c.line;
            EXPECT_EQ(std::get<ReadyLine>(*seen).port, *c.ready) << c.line;
        } else {
            EXPECT_FALSE(seen) << c.line;
        }
    }
}

TEST(LinkPrinted, ReadsThePathReply) {
    // No path means that the reply is refused as a whole. The text "none" is a valid path and
    // something else.
    struct Case {
        std::string reply;
        std::optional<std::string> path;
        double latency = 0;
    };
    // The role must be device, the path one of relayed, direct and none, and the latency a number
    // that is not negative. A latency written as a string or left out spoils the whole reply.
    const Case cases[] = {
        {R"({"role":"device","local":"127.0.0.1:1","path":"relayed","latencyMs":12.5})"
         "\n",
         "relayed", 12.5},
        {R"({"role":"device","path":"direct","latencyMs":3})", "direct", 3},
        {R"({"role":"device","path":"none","latencyMs":0.000001})", "none", 0.000001},
        {R"({"role":"device","path":"relayed","latencyMs":-1})", {}},
        {R"({"role":"device","path":"mesh","latencyMs":1})", {}},
        {R"({"role":"hub","path":"direct","latencyMs":1})", {}},
        {R"({"role":"device","path":"direct","latencyMs":"1"})", {}},
        {R"({"role":"device","path":"direct"})", {}},
        {R"(["device"])", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        const auto seen = link_path(c.reply);
        if (!c.path) {
            EXPECT_FALSE(seen) << c.reply;
            continue;
        }
        ASSERT_TRUE(seen) << c.reply;
        EXPECT_EQ(seen->path, *c.path);
        EXPECT_DOUBLE_EQ(seen->latency_ms, c.latency);
    }
}

TEST(LinkPrinted, ChecksInvitesAndFingerprintLines) {
    struct Invite {
        std::string text;
        std::optional<std::string> line;
    };
    const std::string good = "pelko-invite.1.AbC-9_x.y";
    // Spaces, tabs, carriage returns and line feeds around the invite are cut off, a vertical tab
    // is not, and an accepted invite ends in exactly one line feed. The length limit is 4096
    // characters without that line feed: the prefix has 15, so 4081 more fit and 4082 do not.
    const Invite invites[] = {
        {good, good + "\n"},
        {"  " + good + " \n", good + "\n"},
        {"\t" + good + "\r\n", good + "\n"},
        {"pelko-invite.1.a", "pelko-invite.1.a\n"},
        {"pelko-invite.1.", {}},
        {"pelko-invite.1.a b", {}},
        {"pelko-invite.1.a/b", {}},
        {"pelko-invite.1.a+b", {}},
        {"pelko-invite.2.abcdef", {}},
        {"\v" + good, {}},
        {"pelko-invite.1." + std::string(4081, 'a'),
         "pelko-invite.1." + std::string(4081, 'a') + "\n"},
        {"pelko-invite.1." + std::string(4082, 'a'), {}},
    };
    for (const auto& c : invites) {
        const auto line = invite(c.text);
        if (c.line) {
            ASSERT_TRUE(line) << c.text;
            EXPECT_EQ(line->view(), *c.line);
        } else {
            EXPECT_EQ(failure_of(line), Error::BadInvite) << c.text;
        }
    }

    const std::string prefix = "This device has joined the hub. Its key fingerprint is ";
    const std::string hint = "Start the link with: pelko-link device -state /x\n";
    struct Print {
        std::string output;
        std::optional<std::string> fingerprint;
    };
    // The fingerprint has 8 to 64 hex digits, keeps its case and must be followed by a full stop.
    // The first line with the prefix decides, so in the last case the short 1a2b gives none
    // although a good line follows.
    const Print prints[] = {
        {prefix + "1a2b3c4d.\n" + hint, "1a2b3c4d"},
        {"other\r\n" + prefix + "1A2B3C4D.\r\n", "1A2B3C4D"},
        {prefix + std::string(64, 'f') + ".", std::string(64, 'f')},
        {prefix + "1a2b3c4d\n", {}},
        {prefix + "1a2b3c4.\n", {}},
        {prefix + std::string(65, 'f') + ".\n", {}},
        {prefix + "1a2b3c4g.\n", {}},
        {hint, {}},
        {prefix + "1a2b.\n" + prefix + "1a2b3c4d.\n", {}},
    };
    for (const auto& c : prints) {
        EXPECT_EQ(fingerprint(c.output), c.fingerprint) << c.output;
    }
}

// Drives the status through its events without any process. The supervision tests below rely on
// these rules, above all on port-taken outlasting the end of the agent.
TEST(LinkStatus, EventsMoveThePhase) {
    LinkStatusCell cell;
    record(cell, Event::Ready, 5);
    EXPECT_EQ(snapshot(cell).phase, LinkPhase::Stopped) << "ready only counts while starting";
    record(cell, Event::Starting, 41234);
    record(cell, Event::Ready, 41234);
    // A snapshot is a copy, so it has to be taken again after more events.
    auto s = snapshot(cell);
    EXPECT_EQ(s.phase, LinkPhase::Up);
    EXPECT_EQ(s.started_port, 41234);
    EXPECT_EQ(s.listening_port, 41234);
    record(cell, Event::PortTaken);
    record(cell, Event::Ended);
    s = snapshot(cell);
    EXPECT_EQ(s.phase, LinkPhase::Down);
    EXPECT_EQ(s.reason, LinkReason::PortTaken) << "an end after port-taken keeps port-taken";
    // The listening port belongs to a running agent and goes when the link is down, while the port
    // it was started on stays.
    EXPECT_EQ(s.listening_port, std::nullopt);
    // A new start clears the former reason. Otherwise the end that follows would still be reported
    // as port-taken.
    record(cell, Event::Starting, 41234);
    record(cell, Event::Ended);
    EXPECT_EQ(snapshot(cell).reason, LinkReason::Ended);
    // A down event can bring its own reason, for links that fail before any agent runs.
    record(cell, Event::Down, std::nullopt, LinkReason::NoPort);
    EXPECT_EQ(snapshot(cell).reason, LinkReason::NoPort);
    record(cell, Event::Stopped);
    s = snapshot(cell);
    EXPECT_EQ(s.phase, LinkPhase::Stopped);
    EXPECT_EQ(s.reason, std::nullopt);
    EXPECT_EQ(s.started_port, 41234) << "no event clears the launch port";
}

// ---- the stand-in agent ----

// device: by HOME/agent/device.mode ("" reads its input until it ends,
// "exit" ends at once, "deaf" never ends by itself, "taken" reports the port
// taken); join: answers from join.out, join.err, join.code, waits while
// join.wait exists, keeps its input in join.stdin; ctl: prints ctl.out.
constexpr const char* agent_script = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
c="$HOME/agent"
printf '%s\n' "$*" >> "$c/calls"
case "$1" in
device)
  echo $$ > "$c/device.pid"
  env | sort > "$c/device.env"
  mode=$(cat "$c/device.mode" 2>/dev/null)
  case "$mode" in
    exit) exit 1 ;;
    taken) echo "level=ERROR msg=\"listen tcp $5: bind: address already in use\"" >&2; exit 1 ;;
  esac
  echo "time=now level=INFO msg=\"the device link is ready\" local=$5 key=k" >&2
  if [ "$mode" = deaf ]; then trap '' TERM INT; while :; do sleep 0.05; done; fi
  cat > /dev/null
  echo 'level=INFO msg="the device link stopped"' >&2
  ;;
join)
  cat > "$c/join.stdin"
  while [ -e "$c/join.wait" ]; do sleep 0.02; done
  mkdir -p "$3" && echo '{}' > "$3/device.json"
  [ -e "$c/join.out" ] && cat "$c/join.out"
  [ -e "$c/join.err" ] && cat "$c/join.err" >&2
  exit "$(cat "$c/join.code" 2>/dev/null || echo 0)"
  ;;
ctl)
  cat "$c/ctl.out"
  ;;
esac
)sh";

// Runs the supervisor against the script above. Tests steer the script by writing files to agent_
// and see what happened through its calls log and the status. All of it lives in one temporary
// folder, which stands for both the home and the data folder's parent.
class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.path() / "home";
        agent_ = home_ / "agent";
        fs::create_directories(agent_);
        put(dir_.path() / "pelko-link", agent_script);
        // put writes a plain file, which could not be executed without this.
        fs::permissions(dir_.path() / "pelko-link", fs::perms(0755));
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
        ::setenv("TMPDIR", "/tmp", 1);
        // The commands look up the agent for themselves, so they are pointed at the script here.
        // TearDown takes this back for the tests that follow.
        set_agent_for_tests(dir_.path() / "pelko-link");
        // Must match the XDG_DATA_HOME set above, since the tests look here for what the commands
        // write.
        folders_ = LinkFolders::below(dir_.path() / "data/pelko");
    }
    void TearDown() override {
        // The agent has to end before the members are destroyed, as it writes its files into the
        // folder that dir_ removes.
        stop(*states_.device_link);
        set_agent_for_tests(std::nullopt);
    }

    Launch launch_on(std::uint16_t port) {
        auto l = launch(dir_.path() / "pelko-link", folders_.device, port);
        // A short delay keeps the tests that wait for several starts well within the deadline.
        l.delay = 100ms;
        return l;
    }
    DeviceLinkStatus status() { return snapshot(*states_.device_link->status); }
    // What a failed wait saw: the status and the agent's calls.
    std::string seen() {
        const auto s = status();
        return fmt::format("{}, {}, the agent's calls:\n{}", word(s.phase),
                           s.reason ? word(*s.reason) : "no reason", slurp(agent_ / "calls"));
    }
    // The script logs one line of arguments for each call. Joins are logged as "join -state", so
    // this text counts device runs alone.
    std::size_t starts() {
        const std::string calls = slurp(agent_ / "calls");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = calls.find("device -state", at)) != std::string::npos;
             ++at) {
            ++n;
        }
        return n;
    }

    // Declared first and so destroyed last, after the states that refer to paths inside it.
    TempDir dir_;
    fs::path home_, agent_;
    LinkFolders folders_;
    States states_;
};

TEST_F(Link, RunsTheAgentOnItsPortUntilStopped) {
    // Stands for a joined device. The script itself does not need anything in it.
    fs::create_directories(folders_.device);
    const ReservedPort reserved;
    const auto port = reserved.port();
    start(*states_.device_link, launch_on(port));
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; })) << seen();
    EXPECT_EQ(status().listening_port, port);
    // The whole log is compared, so this also shows that the agent was started once.
    EXPECT_EQ(slurp(agent_ / "calls"),
              fmt::format("device -state {} -listen 127.0.0.1:{} -stop-with-stdin\n",
                          folders_.device.string(), port));
    // The script writes its environment before its ready line, so the file is complete once the
    // link is up.
    const std::string env = slurp(agent_ / "device.env");
    EXPECT_NE(env.find("HOME=" + home_.string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TMPDIR=/tmp\n"), std::string::npos) << env;
    // SetUp has set this variable in the test process, so its absence shows that the agent does
    // not simply inherit everything.
    EXPECT_EQ(env.find("XDG_DATA_HOME"), std::string::npos) << "the environment is cleared";
    // In its plain mode the script reads its input until it ends, so closing that input is enough
    // to end it.
    stop(*states_.device_link);
    EXPECT_EQ(status().phase, LinkPhase::Stopped);
    EXPECT_EQ(status().started_port, port) << "the last port is kept";
    EXPECT_EQ(starts(), 1u) << "a stop ends the agent without a restart";
}

TEST_F(Link, RestartsAnAgentThatEndsAndKillsOneThatIgnoresItsInput) {
    fs::create_directories(folders_.device);
    put(agent_ / "device.mode", "exit");
    const ReservedPort port;
    start(*states_.device_link, launch_on(port.port()));
    // Three starts are the first one and two restarts. This mode exits before the ready line, so
    // the link cannot have come up.
    ASSERT_TRUE(wait_for([&] { return starts() >= 3; })) << seen();
    EXPECT_NE(status().phase, LinkPhase::Up);

    // The script reads its mode at each start, so the next restart picks this up without a new
    // call to start.
    put(agent_ / "device.mode", "deaf");
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; })) << seen();
    // The pid is written before the ready line, so it is that of the deaf agent and not of one
    // that exited earlier.
    const pid_t pid = std::stoi(slurp(agent_ / "device.pid"));
    stop(*states_.device_link);
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that was not
    // yet waited for would still answer, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the agent is gone once stop returns";
    EXPECT_EQ(status().phase, LinkPhase::Stopped);
}

TEST_F(Link, NeverStartsTheAgentWhileThePortIsTaken) {
    fs::create_directories(folders_.device);
    // A real listener takes the port. The address leaves the port at 0, so the system picks a free
    // one and getsockname tells which.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    const std::uint16_t port = ntohs(a.sin_port);
    start(*states_.device_link, launch_on(port));
    ASSERT_TRUE(wait_for([&] { return status().reason == LinkReason::PortTaken; }));
    EXPECT_EQ(status().phase, LinkPhase::Down);
    // The port is recorded even though no agent was run on it.
    EXPECT_EQ(status().started_port, port);
    // The supervisor is stopped before the port is freed. The other way round it could find the
    // port open and start the agent, and the count below would no longer be 0.
    stop(*states_.device_link);
    ::close(fd);
    EXPECT_EQ(starts(), 0u);

    // The agent's own report of the port taken counts the same.
    put(agent_ / "device.mode", "taken");
    // This port is free, so the agent does start, and the report comes from its own error line.
    const ReservedPort other;
    start(*states_.device_link, launch_on(other.port()));
    // Waiting for the start as well makes sure that the report belongs to an agent that ran.
    ASSERT_TRUE(wait_for([&] { return starts() >= 1 && status().phase == LinkPhase::Down; }));
    // The agent also exits after its report, and that end must not replace the reason.
    EXPECT_EQ(status().reason, LinkReason::PortTaken);
}

TEST_F(Link, StartsTheAgentAgainWhileTheLastOnesConnectionsLingerOnThePort) {
    // The port as an agent killed while it carried a connection leaves it:
    // its listener gone, the connection it accepted closed on its side and
    // left open by the peer.
    fs::create_directories(folders_.device);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Without this option on the listener, the connection left over would keep others from binding
    // the port, even those that set the option themselves.
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    const std::uint16_t port = ntohs(a.sin_port);
    // The peer stays open until the end of the test. The accepted side closes first, so its half
    // of the connection remains on the port, waiting for the peer.
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int carried = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(carried, 0);
    ::close(carried);
    ::close(listener);

    // A check that took the leftover connection for a listener would report port-taken here and
    // the link would not come up.
    start(*states_.device_link, launch_on(port));
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; }));
    EXPECT_EQ(status().listening_port, port);
    stop(*states_.device_link);
    ::close(peer);
}

TEST_F(Link, ResumesOnlyAJoinedFolderWithAPortAndAnAgent) {
    // Without a device folder there is nothing to resume. That is no failure, so the phase stays
    // stopped with no reason.
    resume(*states_.device_link, dir_.path() / "pelko-link", folders_.device);
    EXPECT_EQ(status().phase, LinkPhase::Stopped) << "never joined";
    fs::create_directories(folders_.device);
    // 70000 is out of range, so the file is there but gives no port.
    put(folders_.device / "pelko-port", "70000");
    resume(*states_.device_link, dir_.path() / "pelko-link", folders_.device);
    EXPECT_EQ(status().reason, LinkReason::NoPort);
    // write_port refuses to replace a file, so the bad one has to be removed first.
    fs::remove(folders_.device / "pelko-port");
    const ReservedPort port;
    ASSERT_FALSE(write_port(folders_.device, port.port()));
    // With no agent path the folder and its port are in order, and the reason names the missing
    // program instead.
    resume(*states_.device_link, std::nullopt, folders_.device);
    EXPECT_EQ(status().reason, LinkReason::NotCarried);
    // The failed attempts before leave nothing that stands in the way of a good one.
    resume(*states_.device_link, dir_.path() / "pelko-link", folders_.device);
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; })) << seen();
}

// ---- the commands ----

class LinkCommands : public Link {
  protected:
    void SetUp() override {
        // The base comes first, so that the environment and the agent are in place before the
        // router is built.
        Link::SetUp();
        router_.emplace(commands::Context{&rt_, &states_, {}});
        add_commands(*router_);
    }
    void TearDown() override {
        // Stops the agent while the router and its runtime are still there.
        Link::TearDown();
        router_.reset();
    }
    // Returns without waiting, so a test can hold one join open and make other calls meanwhile.
    // The callback shares the promise, which must outlive this function.
    std::future<std::string> start_call(std::string name, std::string args = "{}",
                                        std::string view = "main") {
        auto reply = std::make_shared<std::promise<std::string>>();
        auto future = reply->get_future();
        EXPECT_TRUE(router_->handle(
            std::move(name), args, std::move(view),
            [reply](commands::Outcome o) { reply->set_value(commands::envelope(o)); }));
        return future;
    }
    // Waits for the reply with no time limit, unlike the polls of the status.
    std::string call(std::string name, std::string args = "{}", std::string view = "main") {
        return start_call(std::move(name), std::move(args), std::move(view)).get();
    }
    // The JSON writer escapes line feeds and the like, so an invite with stray white space reaches
    // the command as it was pasted.
    std::string join_with(const std::string& invite) {
        json::Object args;
        args.insert("invite", invite);
        return call("link_join", json::write(json::Value(std::move(args))));
    }

    // Declared before the router, which keeps a pointer to it, and so destroyed after it. The
    // states sit in the base class and outlive both.
    runtime::Runtime rt_{runtime::RuntimeOptions{.workers = 2}};
    std::optional<commands::Router> router_;
};

constexpr std::string_view joined_line =
    "This device has joined the hub. Its key fingerprint is 1a2b3c4d.\n";
const std::string an_invite = "pelko-invite.1.abcdefgh";

TEST_F(LinkCommands, JoinsRunsAndLeaves) {
    // The link has not been started yet, so the answer carries no port.
    EXPECT_EQ(call("link_status"), R"({"ok":{"joined":false,"state":"stopped"}})");
    put(agent_ / "join.out",
        std::string(joined_line) + "Start the link with: pelko-link device -state x\n");
    const std::string answer = join_with("  " + an_invite + "\n");
    // The port is chosen during the join, so the answer is matched up to it and the number is
    // compared with the port file below.
    ASSERT_NE(answer.find(R"("fingerprint":"1a2b3c4d","port":)"), std::string::npos) << answer;
    // The agent receives the invite through its input, trimmed and with one line feed, and not
    // among its arguments.
    EXPECT_EQ(slurp(agent_ / "join.stdin"), an_invite + "\n");
    // The agent joins into the next folder, so a join that fails cannot damage the device in use.
    EXPECT_NE(slurp(agent_ / "calls").find("join -state " + folders_.next.string()),
              std::string::npos);
    const auto port = read_port(folders_.device);
    ASSERT_TRUE(port);
    EXPECT_NE(answer.find(fmt::format("\"port\":{}", *port)), std::string::npos);
    // The script wrote this file to the next folder. Finding it under device shows that the swap
    // took place.
    EXPECT_TRUE(fs::exists(folders_.device / "device.json"));
    EXPECT_FALSE(fs::exists(folders_.next));
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; }));
    // While the link is up, the status asks the running agent for its path through the ctl call,
    // which prints this file.
    put(agent_ / "ctl.out",
        R"({"role":"device","local":"127.0.0.1:1","path":"relayed","latencyMs":12.5})"
        "\n");
    EXPECT_EQ(
        call("link_status"),
        fmt::format(
            R"({{"ok":{{"joined":true,"state":"up","port":{},"path":"relayed","latencyMs":12.5}}}})",
            *port));
    // A negative latency spoils the agent's reply. The status then leaves out both the path and
    // the latency but still succeeds.
    put(agent_ / "ctl.out", R"({"role":"device","path":"relayed","latencyMs":-2})");
    EXPECT_EQ(call("link_status"),
              fmt::format(R"({{"ok":{{"joined":true,"state":"up","port":{}}}}})", *port));

    // Joining again: the old folder goes, the new one runs on a new port.
    fs::remove(agent_ / "calls");
    // Joins while a link is running. The former folder is kept only until the new one is in place,
    // so no old folder may be left at the end.
    const std::string again = join_with(an_invite);
    ASSERT_NE(again.find("\"ok\""), std::string::npos) << again;
    EXPECT_FALSE(fs::exists(folders_.old));
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; }));
    // The agent must run on the port of the new folder's file, not go on with that of the former
    // one.
    EXPECT_EQ(status().started_port, read_port(folders_.device));

    EXPECT_EQ(call("link_leave"), R"({"ok":null})");
    EXPECT_FALSE(fs::exists(folders_.device));
    EXPECT_EQ(status().phase, LinkPhase::Stopped);
    // The last started port is still reported after leaving, because no event clears it. A device
    // that never ran has no such field.
    EXPECT_NE(call("link_status").find(R"("joined":false,"state":"stopped","port":)"),
              std::string::npos);
    EXPECT_EQ(call("link_leave"), R"({"ok":null})") << "leaving when never joined";
}

// Sets up a running link first, then lets one join after another fail and checks after each that
// neither the folder nor the agent has changed.
TEST_F(LinkCommands, AFailedJoinKeepsTheLinkThatRan) {
    put(agent_ / "join.out", std::string(joined_line));
    ASSERT_NE(join_with(an_invite).find("\"ok\""), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return status().phase == LinkPhase::Up; }));
    const auto port = read_port(folders_.device);
    // What the script prints and its exit code, with the error code that the command must answer.
    struct Case {
        std::string out, err;
        int code;
        std::string_view answer;
    };
    // The text on the error stream picks the code, even after a progress line as in the relay
    // case, and text that fits none of them gives "failed". An exit code of 0 is not enough: the
    // last three have no full stop, 7 digits and 65 digits, so no fingerprint can be read.
    const Case cases[] = {
        {"",
         "pelko-link: devicelink: the hub did not answer; the invite is used, expired or wrong, or "
         "the hub is off\n",
         1, "no-answer"},
        {"",
         "pelko-link: devicelink: the hub refused this device; ask for a new invite (revoked)\n", 1,
         "refused"},
        {"",
         "pelko-link: joining the hub through the invite's relay 127.0.0.1:8444, for up to 30 "
         "seconds\n"
         "pelko-link: devicelink: no relay of the invite answered (tried 127.0.0.1:8444); a "
         "loopback relay serves only the computer that made the invite: on that computer, give "
         "the hub a relay this device reaches and make a new invite (for a local hub, "
         "~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT with an "
         "address of that computer's, where the hub then runs the relay; for make run, "
         "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run with the PORT= it runs on, and a "
         "pelko-link-relay this device reaches at HOST:PORT; the invite page there names the "
         "command as it is typed)\n",
         1, "no-relay"},
        {"", "pelko-link: statedir: another pelko-link uses this directory\n", 1, "failed"},
        {"This device has joined the hub. Its key fingerprint is 1a2b3c4d\n", "", 0, "failed"},
        {"This device has joined the hub. Its key fingerprint is 1a2b3c4.\n", "", 0, "failed"},
        {"This device has joined the hub. Its key fingerprint is " + std::string(65, 'a') + ".\n",
         "", 0, "failed"},
    };
    for (const auto& c : cases) {
        // All three files are written for every case, empty ones included, so that nothing from
        // the case before is printed again.
        put(agent_ / "join.out", c.out);
        put(agent_ / "join.err", c.err);
        put(agent_ / "join.code", std::to_string(c.code));
        const std::string answer = join_with(an_invite);
        EXPECT_NE(answer.find(fmt::format("\"code\":\"{}\"", c.answer)), std::string::npos)
            << answer;
        // The script creates the next folder even when it is told to fail, so its absence shows
        // that the command cleaned up.
        EXPECT_FALSE(fs::exists(folders_.next)) << c.answer;
        EXPECT_EQ(read_port(folders_.device), port);
        EXPECT_EQ(status().phase, LinkPhase::Up) << "the running link is not touched";
    }
}

TEST_F(LinkCommands, RefusesOtherCallersBadInvitesAndASecondChange) {
    // Every command gets a valid invite, so that the view is the one thing left to refuse.
    for (const char* name : {"link_status", "link_join", "link_leave"}) {
        EXPECT_NE(
            call(name, R"({"invite":"pelko-invite.1.abcdefgh"})", "web-tab").find("\"caller\""),
            std::string::npos)
            << name;
    }
    for (const char* bad : {"pelko-invite.1.a b", "pelko-invite.1.a/b", "pelko-invite.1.a+b",
                            "pelko-invite.1.", "pelko-invite.2.abcdefgh"}) {
        EXPECT_NE(join_with(bad).find("\"bad-invite\""), std::string::npos) << bad;
    }
    // The script logs every call, so a missing log proves that the refusals came before any
    // process was started.
    EXPECT_FALSE(fs::exists(agent_ / "calls")) << "nothing ran";
    // A missing key is refused by the shell's argument check, with its own kind of envelope and
    // not an error code of the link.
    EXPECT_NE(call("link_join", "{}").find("\"shell\""), std::string::npos);

    // The file must exist before the join starts, or the script could run through without waiting.
    put(agent_ / "join.wait", "");
    put(agent_ / "join.out", std::string(joined_line));
    auto first = start_call("link_join", R"({"invite":"pelko-invite.1.abcdefgh"})");
    // The script creates this file just before it begins to wait. From here on the first join is
    // surely under way, so the calls below meet it.
    ASSERT_TRUE(wait_for([&] { return fs::exists(agent_ / "join.stdin"); }));
    EXPECT_NE(join_with(an_invite).find("\"busy\""), std::string::npos);
    EXPECT_NE(call("link_leave").find("\"busy\""), std::string::npos);
    EXPECT_NE(call("link_status").find("\"ok\""), std::string::npos) << "status does not wait";
    // Lets the script leave its waiting loop and finish the first join, whose reply is then
    // collected.
    fs::remove(agent_ / "join.wait");
    EXPECT_NE(first.get().find("\"fingerprint\""), std::string::npos);
    // Had the finished join kept its mark, this would answer busy like the leave before it.
    EXPECT_EQ(call("link_leave"), R"({"ok":null})") << "the flag is free again";
}

}  // namespace
