// The pelko-gateway program as the launcher and the hub meet it: the
// command line, the readiness line, one session process per connection with
// an empty environment and only its standard descriptors, the busy refusal
// of the 65th connection, and the last line of a session.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
    "pelko-gateway: usage: pelko-gateway listen <address:port> --secret-file <path> "
    "[--loopback-devices] [--other-gateway <host:port> [--pass rdp|vnc]]";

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
    // What was not read comes first, then the usage line.
    struct Refused {
        std::vector<std::string> words;
        std::string said;
    };
    const std::vector<Refused> cases = {
        {{}, "a command is needed"},
        {{"listen"}, "listen needs <address:port>"},
        {{"LISTEN", "127.0.0.1:0"}, "unknown command LISTEN"},
        {{"serve", "127.0.0.1:0"}, "unknown command serve"},
        {{"listen", "127.0.0.1:0", "--pass", "rdp"}, "--pass is taken only after --other-gateway"},
        {{"listen", "127.0.0.1:0", "--other-gateway", "127.0.0.1:1", "--pass", "ssh"},
         "--pass takes rdp or vnc, not ssh"},
        {{"listen", "127.0.0.1:0", "--other-gateway", "127.0.0.1:1", "--pass"},
         "--pass needs rdp or vnc"},
        {{"listen", "127.0.0.1:0", "--pass", "rdp", "--other-gateway", "127.0.0.1:1"},
         "--pass is taken only after --other-gateway"},
        {{"listen", "127.0.0.1:0", "--verbose"}, "unknown argument --verbose"},
        {{"listen", "127.0.0.1:0", "--other-gateway"}, "--other-gateway needs <host:port>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        GatewayProcess g(binary, c.words, false);
        EXPECT_EQ(g.wait_exit(), 1);
        EXPECT_EQ(g.lines(), (std::vector<std::string>{"pelko-gateway: " + c.said, usage_line}));
    }
    // Without a secret file, or with one named twice.
    const std::vector<Refused> unproven = {
        {{"listen", "127.0.0.1:0"}, "--secret-file <path> is needed"},
        {{"listen", "127.0.0.1:0", "--loopback-devices"}, "--secret-file <path> is needed"},
        {{"listen", "127.0.0.1:0", "--secret-file"}, "--secret-file needs a path"},
        {{"listen", "127.0.0.1:0", "--secret-file", "/a", "--secret-file", "/b"},
         "--secret-file is given twice"},
        {{"listen", "127.0.0.1:0", "--other-gateway", "127.0.0.1:1", "--secret-file", "/a"},
         "--secret-file comes before --other-gateway"},
    };
    for (const auto& c : unproven) {
        SCOPED_TRACE(c.said);
        GatewayProcess g(binary, c.words, false, false);
        EXPECT_EQ(g.wait_exit(), 1);
        EXPECT_EQ(g.lines(), (std::vector<std::string>{"pelko-gateway: " + c.said, usage_line}));
    }
    struct Failing {
        std::string address;
        std::string line;
    };
    // A host name with a label longer than DNS carries fails as an unknown
    // name does, but without a question to the network's name server.
    const std::vector<Failing> failing = {
        {std::string(64, 'x') + ".invalid:0", "pelko-gateway: could not resolve to any address"},
        {"198.51.100.7:0", "pelko-gateway: the gateway listens only on a loopback address"},
    };
    for (const auto& f : failing) {
        GatewayProcess g(binary, {"listen", f.address}, false);
        EXPECT_EQ(g.wait_exit(), 1);
        EXPECT_EQ(g.lines(), std::vector<std::string>{f.line});
    }
}

// A folder of the test's own, removed at the end.
struct Folder {
    std::string path;
    Folder() {
        path = (std::filesystem::temp_directory_path() / "pelko-gateway-test-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

TEST(GatewayProgram, RefusesToStartWithoutAUsableSecretFile) {
    Folder folder;
    const std::string good = folder.path + "/good";
    pelko::testing::make_gateway_secret(good);
    const std::string open_to_all = folder.path + "/open";
    pelko::testing::make_gateway_secret(open_to_all);
    ::chmod(open_to_all.c_str(), 0644);
    const std::string short_file = folder.path + "/short";
    std::ofstream(short_file) << "0123456789";
    ::chmod(short_file.c_str(), 0600);
    struct Case {
        std::string file;
        std::string line;
    };
    const std::vector<Case> cases = {
        {folder.path + "/missing",
         "pelko-gateway: the secret file could not be read: No such file or directory"},
        {short_file, "pelko-gateway: the secret file must hold exactly 32 bytes"},
        {folder.path, "pelko-gateway: the secret file must hold exactly 32 bytes"},
        {open_to_all,
         "pelko-gateway: the secret file must not be open to its group or others (mode 0600)"},
    };
    for (const auto& c : cases) {
        GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--secret-file", c.file}, false, false);
        EXPECT_EQ(g.wait_exit(), 1) << c.file;
        EXPECT_EQ(g.lines(), std::vector<std::string>{c.line});
    }
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--secret-file", good}, true, false);
    EXPECT_TRUE(g.ready());
}

TEST(GatewayProgram, FailsASessionWithoutASocketOnStandardInput) {
    // `session` with standard input a file: the test's own stdin is not
    // used; the process reads /dev/null through a shell.
    Folder folder;
    const std::string secret = folder.path + "/secret";
    pelko::testing::make_gateway_secret(secret);
    const std::string command =
        binary + " session --secret-file " + secret + " < /etc/hostname 2>&1";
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
    GuacClient hub(g.host(), g.port(), g.secret());
    auto child = session_child(g.pid());
    ASSERT_TRUE(child);
    const std::string proc = "/proc/" + std::to_string(*child);
    // The child is this program with the same options and nothing else.
    const std::string expected_tail =
        std::string("session") + '\0' + "--secret-file" + '\0' + g.secret_file() + '\0' +
        "--other-gateway" + '\0' + "127.0.0.1:9" + '\0' + "--pass" + '\0' + "rdp" + '\0' +
        "--pass" + '\0' + "vnc" + '\0' + "--pass" + '\0' + "rdp" + '\0';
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

TEST(GatewayProgram, StartedAgainAtOnceItListensOnItsPortWhichALiveOneKeeps) {
    // Killed with a session open, whose connection then lingers on the
    // port, and started again at once there; a second one is refused the
    // port while one lives.
    std::uint16_t port = 0;
    std::optional<GuacClient> carried;
    {
        GatewayProcess first(binary, {"listen", "127.0.0.1:0"});
        ASSERT_TRUE(first.ready());
        port = first.port();
        carried.emplace(first.host(), port, first.secret());
        ASSERT_TRUE(session_child(first.pid()));
        // Its session has read all the client sent: its end closes the
        // connection rather than resetting it.
        carried->send(Instruction{"select", {"rdp"}});
        ASSERT_TRUE(carried->next_of("args"));
    }
    const std::string at = "127.0.0.1:" + std::to_string(port);
    GatewayProcess again(binary, {"listen", at});
    ASSERT_TRUE(again.ready()) << fmt::format("{}", fmt::join(again.lines(), "\n"));
    EXPECT_EQ(again.port(), port);
    GuacClient served(again.host(), port, again.secret());
    EXPECT_TRUE(session_child(again.pid()));

    GatewayProcess second(binary, {"listen", at}, false);
    const auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const auto lines = second.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Address already in use") != std::string::npos;
    })) << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST(GatewayProgram, RefusesThe65thConnectionWhileItIsBusy) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    std::vector<std::unique_ptr<GuacClient>> sessions;
    for (int i = 0; i < 64; ++i) {
        sessions.push_back(std::make_unique<GuacClient>(g.host(), g.port(), g.secret()));
        // Each session answers its select, so all 64 processes are running.
        sessions.back()->send(Instruction{"select", {"vnc"}});
        ASSERT_TRUE(sessions.back()->next_of("args"))
            << i << "\n"
            << fmt::format("{}", fmt::join(g.lines(), "\n"));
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
        GuacClient next(g.host(), g.port(), g.secret());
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
        GuacClient hub(g.host(), g.port(), g.secret());
        hub.send(Instruction{"select", {"vnc"}});
        ASSERT_TRUE(hub.next_of("args"));
    }
    EXPECT_TRUE(g.wait_for_line("pelko-gateway: session ended: the hub closed the session"));
    EXPECT_EQ(g.lines().back(), "pelko-gateway: session ended: the hub closed the session");
}

TEST(GatewayProgram, RefusesAHubThatSaysNothingFor10Seconds) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    GuacClient hub(g.host(), g.port(), g.secret());
    EXPECT_EQ(hub.read_to_close(20s), "5.error,18.Aborted. See logs.,3.776;");
    EXPECT_TRUE(g.wait_for_line(
        "pelko-gateway: session ended: the handshake was refused or did not finish in time"));
}

TEST(GatewayProgram, NamesEachConnectionWithAFreshTimeOrderedId) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    ASSERT_TRUE(g.ready());
    const std::string free_port = std::to_string(gateway::testing::closed_port());
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        GuacClient hub(g.host(), g.port(), g.secret());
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

// The hub's secret comes first: a local client without it (or with other
// bytes) is closed before its `select` is read, and is told nothing.
TEST(GatewayProgram, ClosesAConnectionWithoutTheHubsSecret) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    ASSERT_TRUE(g.ready());
    std::string wrong = g.secret();
    wrong[31] = static_cast<char>(wrong[31] ^ 1);
    const std::string handshake = guac_protocol::encode(Instruction{"select", {"vnc"}}) +
                                  guac_protocol::encode(Instruction{"size", {"1024", "768", "96"}});
    struct Case {
        std::string name;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"no secret", handshake + std::string(32, ' ')},
        {"another secret", wrong + handshake},
        {"a short secret", g.secret().substr(0, 16)},
    };
    for (const auto& c : cases) {
        GuacClient raw(g.host(), g.port());
        raw.send_raw(c.first);
        if (c.first.size() < 32) {
            raw.close_writing();
        }
        EXPECT_TRUE(raw.closed(20s)) << c.name;
        EXPECT_EQ(raw.received(), "") << c.name;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t refused = 0;
    while (refused < cases.size() && std::chrono::steady_clock::now() < until) {
        refused = 0;
        for (const auto& l : g.lines()) {
            refused += l ==
                       "pelko-gateway: session ended: the connection did not begin with the "
                       "hub's secret";
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(refused, cases.size());
    // The hub's own secret is served.
    GuacClient hub(g.host(), g.port(), g.secret());
    hub.send(Instruction{"select", {"vnc"}});
    EXPECT_TRUE(hub.next_of("args"));
}

// A non-loopback IPv4 address of this host's own interfaces, if it has one.
std::optional<std::string> own_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            if (!std::string(text).starts_with("127.")) {
                found = text;
            }
        }
    }
    ::freeifaddrs(list);
    return found;
}

// The addresses the hub never reaches are refused by the gateway too,
// before `ready`, whatever the `connect` says.
TEST(GatewayProgram, RefusesAConnectToAnAddressTheHubMayNotReach) {
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    std::vector<std::string> refused = {"127.0.0.1",       "127.1.2.3",       "::1",
                                        "169.254.169.254", "100.100.100.100", "fe80::1",
                                        "64:ff9b::7f00:1"};
    if (auto own = own_address()) {
        refused.push_back(*own);
    }
    for (const auto& address : refused) {
        GuacClient hub(g.host(), g.port(), g.secret());
        EXPECT_FALSE(hub.open_vnc({address, "5900", "", "", "", ""})) << address;
        EXPECT_TRUE(hub.received().ends_with("5.error,18.Aborted. See logs.,3.768;")) << address;
        EXPECT_EQ(hub.received().find("5.ready"), std::string::npos) << address;
    }
    EXPECT_TRUE(g.wait_for_line(
        "pelko-gateway: session ended: the device address is one the gateway may not reach"));
}

// Started as root, a session process serves as nobody: what the device
// sends is never parsed with root's rights.
TEST(GatewayProgram, ServesEachSessionAsNobodyWhenStartedAsRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    GatewayProcess g(binary, {"listen", "127.0.0.1:0"});
    ASSERT_TRUE(g.ready());
    GuacClient hub(g.host(), g.port(), g.secret());
    hub.send(Instruction{"select", {"vnc"}});
    ASSERT_TRUE(hub.next_of("args"));
    auto child = session_child(g.pid());
    ASSERT_TRUE(child);
    std::ifstream status("/proc/" + std::to_string(*child) + "/status");
    std::string line, uid, gid, groups;
    while (std::getline(status, line)) {
        if (line.starts_with("Uid:")) {
            uid = line;
        } else if (line.starts_with("Gid:")) {
            gid = line;
        } else if (line.starts_with("Groups:")) {
            groups = line;
        }
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string u = std::to_string(nobody->pw_uid), gg = std::to_string(nobody->pw_gid);
    EXPECT_EQ(uid, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(gid, "Gid:\t" + gg + "\t" + gg + "\t" + gg + "\t" + gg);
    // No supplementary group: nothing but white space after the name.
    EXPECT_EQ(groups.find_first_not_of(" \t", std::string_view("Groups:").size()),
              std::string::npos)
        << groups;
}

}  // namespace
