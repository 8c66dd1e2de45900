// The pelko-gateway program as the launcher and the hub meet it: the
// command line, the readiness line, one session process per connection with
// an empty environment and only its standard descriptors, the busy refusal
// of the 65th connection, and the last line of a session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "support/guac_client.hpp"
#include "support/listener.hpp"
#include "testing/gateway.hpp"

namespace {

using gateway::testing::GuacClient;
using guac_protocol::Instruction;
using pelko::testing::GatewayProcess;
using namespace std::chrono_literals;

const std::string binary = PELKO_GATEWAY_BINARY;
const std::string usage_line =
    "pelko-gateway: usage: pelko-gateway listen <address:port> [--other-gateway <host:port> "
    "[--pass rdp|vnc]]";

TEST(GatewayProgram, PrintsTheReadinessLineOnStandardError) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    EXPECT_EQ(g.host(), "127.0.0.1");
    EXPECT_NE(g.port(), 0);
    EXPECT_EQ(g.lines().front(),
              "pelko-gateway: listening on 127.0.0.1:" + std::to_string(g.port()));
    EXPECT_EQ(g.standard_output(), "");
}

TEST(GatewayProgram, RefusesABadCommandLine) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"listen"},
        {"LISTEN", "127.0.0.1:0"},
        {"serve", "127.0.0.1:0"},
        {"listen", "127.0.0.1:0", "--pass", "rdp"},
        {"listen", "127.0.0.1:0", "--other-gateway", "127.0.0.1:1", "--pass", "ssh"},
        {"listen", "127.0.0.1:0", "--other-gateway", "127.0.0.1:1", "--pass"},
        {"listen", "127.0.0.1:0", "--pass", "rdp", "--other-gateway", "127.0.0.1:1"},
    };
    for (const auto& words : cases) {
        GatewayProcess g(binary, words, false);
        EXPECT_EQ(g.wait_exit(), 1);
        EXPECT_EQ(g.lines(), std::vector<std::string>{usage_line});
    }
    struct Failing {
        std::string address;
        std::string line;
    };
    const std::vector<Failing> failing = {
        {"no-such-host.invalid:0", "pelko-gateway: could not resolve to any address"},
        {"198.51.100.7:0", "pelko-gateway: the gateway listens only on a loopback address"},
    };
    for (const auto& f : failing) {
        GatewayProcess g(binary, {"listen", f.address}, false);
        EXPECT_EQ(g.wait_exit(), 1);
        EXPECT_EQ(g.lines(), std::vector<std::string>{f.line});
    }
}

TEST(GatewayProgram, FailsASessionWithoutASocketOnStandardInput) {
    // `session` with standard input a file: the test's own stdin is not
    // used; the process reads /dev/null through a shell.
    const std::string command = binary + " session < /etc/hostname 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, p);
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(std::string(buffer, n), "pelko-gateway: Socket operation on non-socket\n");
}

// The listener's one session process; waits for it.
std::optional<pid_t> session_child(pid_t listener) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        // A child is listed under the thread that started it.
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(listener) + "/task")) {
            std::ifstream children(task.path() / "children");
            pid_t pid = 0;
            if (children >> pid) {
                return pid;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(GatewayProgram, StartsEachSessionInAProcessOfItsOwn) {
    ::setenv("PELKO_SECRET_FOR_TEST", "leak", 1);
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--other-gateway", "127.0.0.1:9", "--pass",
                              "rdp", "--pass", "vnc", "--pass", "rdp"});
    ::unsetenv("PELKO_SECRET_FOR_TEST");
    ASSERT_TRUE(g.ready());
    GuacClient hub(g.host(), g.port());
    auto child = session_child(g.pid());
    ASSERT_TRUE(child);
    const std::string proc = "/proc/" + std::to_string(*child);
    // The child is this program with the same options and nothing else.
    const std::string expected_tail =
        std::string("session") + '\0' + "--other-gateway" + '\0' + "127.0.0.1:9" + '\0' + "--pass" +
        '\0' + "rdp" + '\0' + "--pass" + '\0' + "vnc" + '\0' + "--pass" + '\0' + "rdp" + '\0';
    // Read once the child runs the program (until then it is a copy of the
    // listener).
    std::string cmdline;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!cmdline.ends_with(expected_tail) && std::chrono::steady_clock::now() < until) {
        std::ifstream cmdline_file(proc + "/cmdline");
        cmdline.assign(std::istreambuf_iterator<char>(cmdline_file), {});
        if (!cmdline.ends_with(expected_tail)) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(cmdline.ends_with(expected_tail)) << cmdline;
    std::ifstream environ_file(proc + "/environ");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(environ_file)), {}), "");
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
        fds.push_back(std::stoi(e.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    // The runtime's own descriptors (epoll, eventfd, timerfd and the
    // duplicated stdin) come after 0 to 2; no descriptor of the listener
    // is among them: every one is a socket of this session, the runtime's,
    // or the standard three.
    ASSERT_GE(fds.size(), 3u);
    EXPECT_EQ(fds[0], 0);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"), "/dev/null");
    for (int fd : fds) {
        // A descriptor the starting program opened for a moment (its
        // libraries read files as they load) may be gone by now.
        std::error_code gone;
        const auto target =
            std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), gone).string();
        if (!gone && target.starts_with("socket:")) {
            EXPECT_EQ(target, std::filesystem::read_symlink(proc + "/fd/0").string()) << fd;
        }
    }
    // A passed select goes to the other gateway, where nothing listens.
    hub.send(Instruction{"select", {"vnc"}});
    EXPECT_EQ(hub.read_to_close(), "5.error,18.Aborted. See logs.,3.519;");
    EXPECT_TRUE(g.wait_for_line(
        "pelko-gateway: session ended: the handshake was refused or did not finish in time"));
}

TEST(GatewayProgram, RefusesThe65thConnectionWhileItIsBusy) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    std::vector<std::unique_ptr<GuacClient>> sessions;
    for (int i = 0; i < 64; ++i) {
        sessions.push_back(std::make_unique<GuacClient>(g.host(), g.port()));
        // Each session answers its select, so all 64 processes are running.
        sessions.back()->send(Instruction{"select", {"vnc"}});
        ASSERT_TRUE(sessions.back()->next_of("args")) << i;
    }
    GuacClient extra(g.host(), g.port());
    EXPECT_EQ(extra.read_to_close(), "5.error,18.Aborted. See logs.,3.513;");
    EXPECT_TRUE(g.wait_for_line("pelko-gateway: busy: a connection was refused"));
    // One session ends; its permit comes back once its process exited.
    sessions.front()->send(Instruction{"disconnect", {}});
    EXPECT_TRUE(sessions.front()->closed());
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < until) {
        GuacClient next(g.host(), g.port());
        next.send(Instruction{"select", {"vnc"}});
        auto in = next.next(10s);
        served = in && in->opcode == "args";
    }
    EXPECT_TRUE(served);
}

TEST(GatewayProgram, PrintsTheEndOfEverySession) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    {
        GuacClient hub(g.host(), g.port());
        hub.send(Instruction{"select", {"vnc"}});
        ASSERT_TRUE(hub.next_of("args"));
    }
    EXPECT_TRUE(g.wait_for_line("pelko-gateway: session ended: the hub closed the session"));
    EXPECT_EQ(g.lines().back(), "pelko-gateway: session ended: the hub closed the session");
}

TEST(GatewayProgram, RefusesAHubThatSaysNothingFor10Seconds) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    GuacClient hub(g.host(), g.port());
    EXPECT_EQ(hub.read_to_close(20s), "5.error,18.Aborted. See logs.,3.776;");
    EXPECT_TRUE(g.wait_for_line(
        "pelko-gateway: session ended: the handshake was refused or did not finish in time"));
}

TEST(GatewayProgram, NamesEachConnectionWithAFreshTimeOrderedId) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    const std::string free_port = std::to_string(gateway::testing::closed_port());
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        GuacClient hub(g.host(), g.port());
        auto ready = hub.open_vnc({"127.0.0.1", free_port, "", "", "", ""});
        ASSERT_TRUE(ready);
        ASSERT_EQ(ready->args.size(), 1u);
        ids.push_back(ready->args[0]);
        EXPECT_TRUE(std::regex_match(
            ids.back(),
            std::regex("\\$[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << ids.back();
        EXPECT_TRUE(hub.read_to_close().ends_with("5.error,18.Aborted. See logs.,3.519;"));
    }
    EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
