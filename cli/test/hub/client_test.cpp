// The hub's refusal as the command line and the assistant read it, and what
// a listener on this computer's loopback is sent: this user's, or another
// user's (nobody's), also where the hub's name gives both at one port.

#include "hub/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/other_user.hpp"

namespace cli::hub {
namespace {

// The hub's words stay as it wrote them; a full stop is added only where a
// part would otherwise run on into the next.
TEST(FirstError, KeepsTheHubsWordsAsSentences) {
    struct Case {
        std::string_view answer;
        std::optional<std::string> text;
    } cases[] = {
        {R"j({"errors": [{"message": "Failed to parse \"CheckConfigInput\": the check input is not in the shape the API describes", "extensions": {"code": "VALIDATION", "fields": [{"field": "input", "message": "Check the shape of the check input against the API reference."}]}}]})j",
         "Failed to parse \"CheckConfigInput\": the check input is not in the shape the API "
         "describes. At input: Check the shape of the check input against the API reference. "
         "(VALIDATION)"},
        {R"j({"errors": [{"message": "Some input is not valid.", "extensions": {"code": "VALIDATION", "fields": [{"field": "tcp.port", "message": "This value must be 1 to 65535"}, {"field": "name", "message": "Give a name."}]}}]})j",
         "Some input is not valid. At tcp.port: This value must be 1 to 65535. At name: Give a "
         "name. (VALIDATION)"},
        // A sentence that ends inside its quotes or brackets is left as it is.
        {R"j({"errors": [{"message": "Failed to parse \"Int\": Expected input type \"Int\", found \"22\". (occurred while parsing \"TcpConfigInput\")"}]})j",
         "Failed to parse \"Int\": Expected input type \"Int\", found \"22\". (occurred while "
         "parsing \"TcpConfigInput\")."},
        {R"j({"errors": [{"message": "The hub said \"Stop.\"", "extensions": {"code": "CONFLICT"}}]})j",
         "The hub said \"Stop.\" (CONFLICT)"},
        {R"j({"errors": [{"message": "Projects is off. Set it on in Settings!"}]})j",
         "Projects is off. Set it on in Settings!"},
        {R"j({"errors": [{"extensions": {"code": "FORBIDDEN"}}]})j",
         "The hub refused the request. (FORBIDDEN)"},
        {R"j({"data": {"devices": []}})j", std::nullopt},
        {R"j({"errors": []})j", std::nullopt},
    };
    for (const Case& c : cases) {
        auto answer = json::parse(c.answer);
        ASSERT_TRUE(answer) << c.answer;
        EXPECT_EQ(first_error(*answer), c.text) << c.answer;
    }
}

// A plain HTTP server of this user on 127.0.0.1 or ::1, at a free port or
// the one given: a GraphQL answer to a POST, an error to anything else (a
// TLS greeting among them); it keeps what it was sent. Its port is 0 when
// it could not listen there.
class OwnListener {
  public:
    explicit OwnListener(std::string_view address = "127.0.0.1", std::uint16_t port = 0) {
        sockaddr_storage at{};
        socklen_t len = 0;
        if (address == "::1") {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            len = sizeof *a;
        }
        fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            return;
        }
        port_ = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                char chunk[65536];
                const ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n > 0) {
                    const std::string got(chunk, static_cast<std::size_t>(n));
                    {
                        std::lock_guard hold(lock_);
                        received_ += got;
                    }
                    constexpr std::string_view body = R"({"data":{"ok":true}})";
                    const std::string answer =
                        got.starts_with("POST ")
                            ? fmt::format(
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  body.size(), body)
                            : std::string(
                                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
                    [[maybe_unused]] auto said =
                        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                ::close(c);
            }
        });
    }
    ~OwnListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string received() {
        std::lock_guard hold(lock_);
        return received_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string received_;
};

enum class Holder { self, nobody, gone };

// What follows a failed TLS handshake with another user's listener at `port`.
std::string their_plain_hub(std::uint16_t port) {
    return fmt::format(
        ". The program on port {0} runs as another user of this computer, so pelko sends it "
        "nothing more. A hub that serves plain HTTP there, as make run's does, is reached by "
        "pelko run as that user with --hub http://127.0.0.1:{0}.",
        port);
}

namespace fs = std::filesystem;

// A folder of the test's own, gone with it.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string t = (fs::temp_directory_path() / "pelko-cli-hosts-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~Scratch() { fs::remove_all(path); }
};

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built pelko with `args` in a mount namespace of its own, where
// /etc/hosts gives `localhost` both 127.0.0.1 and ::1 and /etc/gai.conf puts
// `first` ahead of the other, as a resolver of this computer may be set up;
// `input` is its standard input.
Ran pelko_where_localhost_is_both(std::string_view first, const std::vector<std::string>& args,
                                  std::string_view input) {
    Scratch scratch;
    const fs::path hosts = scratch.path / "hosts";
    const fs::path gai = scratch.path / "gai.conf";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n";
    // The default order puts ::1 first; a precedence for IPv4-mapped
    // addresses above it puts 127.0.0.1 first.
    std::ofstream(gai) << (first == "127.0.0.1" ? "precedence ::ffff:0:0/96 100\n" : "");
    std::ofstream(scratch.path / "in") << input;
    std::vector<std::string> words = {
        "unshare",
        "-m",
        "sh",
        "-c",
        R"(mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/gai.conf && shift 2 && exec "$@")",
        "sh",
        hosts.string(),
        gai.string(),
        PELKO_CLI_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "PELKO_TOKEN=the-token",
                                    "XDG_CONFIG_HOME=" + scratch.path.string()};
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 0, (scratch.path / "in").c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 1, (scratch.path / "out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&files, 2, (scratch.path / "err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Ran ran;
    pid_t child = -1;
    if (::posix_spawnp(&child, "unshare", &files, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::posix_spawn_file_actions_destroy(&files);
    ran.out = read_all(scratch.path / "out");
    ran.err = read_all(scratch.path / "err");
    return ran;
}

// What the command and the MCP server are run with: a command that reads
// the hub, and one call of a reading tool.
constexpr std::string_view mcp_call =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": )"
    R"("2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}})"
    "\n"
    R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
    "\n"
    R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": )"
    R"("pelko_notifications_overview", "arguments": {}}})"
    "\n";

// A listener of another user on the hub's loopback port is sent neither the
// token nor the request: at the http address nothing at all, at the https
// one no plain-HTTP probe and no hint to use http. This user's own listener
// is sent both, and offered at its http address.
TEST(LoopbackHub, SendsAnotherUsersListenerNothingAndOffersOnlyOurOwnPlainHttp) {
    struct Case {
        Holder holder;
        const char* scheme;
        // "" when the request is answered; what the failure says, where
        // PORT stands for the port.
        std::string_view failure;
        bool offered;  // the http address is offered
        bool reached;  // the token reached the listener
    } cases[] = {
        {Holder::self, "http", "", false, true},
        {Holder::self, "https",
         "The hub at 127.0.0.1:PORT answers over plain HTTP. Use http://127.0.0.1:PORT.", true,
         false},
        {Holder::nobody, "http",
         "Another program holds the hub's port: it runs as another user of this computer, so "
         "pelko sends it nothing.",
         false, false},
        {Holder::nobody, "https",
         "the hub https://127.0.0.1:PORT cannot be reached: the TLS handshake failed: ", false,
         false},
        {Holder::gone, "http",
         "the hub http://127.0.0.1:PORT cannot be reached: nothing answers at port PORT", false,
         false},
    };
    for (const Case& c : cases) {
        constexpr const char* holders[] = {"ours", "nobody's", "none"};
        SCOPED_TRACE(fmt::format("{} at {}", holders[static_cast<int>(c.holder)], c.scheme));
        if (c.holder == Holder::nobody && ::getuid() != 0) {
            continue;  // only root runs a listener as nobody
        }
        std::unique_ptr<OwnListener> own;
        std::unique_ptr<pelko::testing::OtherUsersListener> other;
        if (c.holder == Holder::nobody) {
            other = std::make_unique<pelko::testing::OtherUsersListener>();
        } else {
            own = std::make_unique<OwnListener>();
        }
        const std::uint16_t port = own ? own->port() : other->port();
        if (c.holder == Holder::gone) {
            own.reset();  // the port of a listener just closed
        }
        ASSERT_NE(port, 0);
        auto origin = Origin::parse(fmt::format("{}://127.0.0.1:{}", c.scheme, port));
        ASSERT_TRUE(origin);
        const Client client(*origin, std::string("the-token"), Actor::user);
        auto answer = client.request("{ ok }", json::Object{});
        const std::string received = own     ? own->received()
                                     : other ? other->received()
                                             : std::string();

        if (c.failure.empty()) {
            ASSERT_TRUE(answer) << answer.error().message;
        } else {
            ASSERT_FALSE(answer);
            std::string said(c.failure);
            for (std::size_t at; (at = said.find("PORT")) != std::string::npos;) {
                said.replace(at, 4, std::to_string(port));
            }
            EXPECT_TRUE(answer.error().message.starts_with(said)) << answer.error().message;
            // What the handshake found and what the hub's user can do, at
            // once.
            if (c.holder == Holder::nobody && std::string_view(c.scheme) == "https") {
                EXPECT_TRUE(answer.error().message.ends_with(their_plain_hub(port)))
                    << answer.error().message;
            }
        }
        EXPECT_EQ(client.plain_http().has_value(), c.offered);
        EXPECT_EQ(client.another_users().has_value(),
                  c.holder == Holder::nobody && std::string_view(c.scheme) == "https");
        EXPECT_EQ(received.find("Bearer the-token") != std::string::npos, c.reached) << received;
        if (other) {
            // Not even the plain-HTTP probe, nor any request at the http
            // address; a TLS greeting is all an https address sends.
            EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos) << received;
            if (std::string_view(c.scheme) == "http") {
                EXPECT_EQ(received, "");
            }
        }
    }

    if (::getuid() != 0) {
        return;  // only root runs a listener as nobody, and a mount namespace
    }
    // The command at another user's https address: the next line is the one
    // for that user, at the http address, said to be theirs (this user's
    // pelko refuses it), and nothing more went there.
    {
        pelko::testing::OtherUsersListener other;
        ASSERT_NE(other.port(), 0);
        const std::string port = std::to_string(other.port());
        const Ran ran = pelko_where_localhost_is_both(
            "127.0.0.1", {"notify", "deliveries", "--hub", "https://127.0.0.1:" + port}, "");
        EXPECT_EQ(ran.status, 1);
        EXPECT_TRUE(ran.err.starts_with("pelko: the hub https://127.0.0.1:" + port +
                                        " cannot be reached: the TLS handshake failed: "))
            << ran.err;
        EXPECT_TRUE(ran.err.ends_with(
            their_plain_hub(other.port()) +
            "\nnext: as the user that runs the hub: pelko notify deliveries --hub "
            "http://127.0.0.1:" +
            port + "\n"))
            << ran.err;
        EXPECT_EQ(other.received().find("HTTP/1.1"), std::string::npos);
    }

    // This user's plain-HTTP hub named by any loopback name over https,
    // whichever address the name gives first: the advice is its http
    // address at 127.0.0.1, which the next line runs, not the command that
    // failed.
    for (const std::string_view first : {"127.0.0.1", "::1"}) {
        for (const std::string_view name : {"localhost", "127.0.0.1", "https://localhost"}) {
            SCOPED_TRACE(fmt::format("{}, {} first", name, first));
            OwnListener own;
            ASSERT_NE(own.port(), 0);
            const std::string port = std::to_string(own.port());
            const std::string typed = fmt::format("{}:{}", name, port);
            const std::string host = name.starts_with("https://") ? typed.substr(8) : typed;
            const Ran ran =
                pelko_where_localhost_is_both(first, {"notify", "deliveries", "--hub", typed}, "");
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.err,
                      "pelko: The hub at " + host +
                          " answers over plain HTTP. Use http://127.0.0.1:" + port +
                          ".\nnext: pelko notify deliveries --hub http://127.0.0.1:" + port + "\n");
            EXPECT_EQ(own.received().find("Bearer"), std::string::npos) << own.received();
        }
    }

    // Another user's listener at the http address itself: the next line is
    // not the command that was refused, which would be refused again.
    {
        pelko::testing::OtherUsersListener other;
        ASSERT_NE(other.port(), 0);
        const std::string port = std::to_string(other.port());
        const Ran ran = pelko_where_localhost_is_both(
            "127.0.0.1", {"notify", "deliveries", "--hub", "http://127.0.0.1:" + port}, "");
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err,
                  "pelko: Another program holds the hub's port: it runs as another user of this "
                  "computer, so pelko sends it nothing. Run pelko as the user that runs the hub, "
                  "or use the hub's https address.\nnext: run the command as the user that runs "
                  "the hub, or give the hub's https address with --hub\n");
        EXPECT_EQ(other.received(), "");
    }

    // A hub named by a name that gives two loopback addresses, this user's
    // listener at one and another user's at the same port of the other, in
    // either order: the request and its token go to this user's alone, from
    // the command and from pelko mcp alike.
    ASSERT_TRUE(fs::exists("/etc/gai.conf")) << "the resolver's order is set in /etc/gai.conf";
    struct Named {
        std::string_view ours;   // the address of this user's listener
        std::string_view first;  // the address the name resolves to first
        bool mcp;                // pelko mcp, else pelko notify deliveries
    } named[] = {
        {"127.0.0.1", "::1", false}, {"127.0.0.1", "127.0.0.1", false},
        {"::1", "::1", false},       {"::1", "127.0.0.1", false},
        {"127.0.0.1", "::1", true},  {"127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},        {"::1", "127.0.0.1", true},
    };
    for (const Named& c : named) {
        SCOPED_TRACE(fmt::format("{}, ours at {}, {} first", c.mcp ? "pelko mcp" : "pelko", c.ours,
                                 c.first));
        const std::string_view theirs = c.ours == "::1" ? "127.0.0.1" : "::1";
        // Another user's listener at a free port, then ours at the same port
        // of the other address, which may be taken there: a few tries.
        std::unique_ptr<pelko::testing::OtherUsersListener> other;
        std::unique_ptr<OwnListener> own;
        for (int attempt = 0; attempt < 20 && !(own && own->port() != 0); ++attempt) {
            own.reset();
            other = std::make_unique<pelko::testing::OtherUsersListener>(theirs);
            ASSERT_NE(other->port(), 0);
            own = std::make_unique<OwnListener>(c.ours, other->port());
        }
        ASSERT_NE(own->port(), 0);
        const std::string hub = fmt::format("http://localhost:{}", own->port());
        const Ran ran =
            c.mcp ? pelko_where_localhost_is_both(c.first, {"mcp", "--hub", hub}, mcp_call)
                  : pelko_where_localhost_is_both(c.first, {"notify", "deliveries", "--hub", hub},
                                                  "");
        const std::string ours = own->received();
        EXPECT_EQ(other->received(), "");
        EXPECT_NE(ours.find("Authorization: Bearer the-token"), std::string::npos) << ours;
        EXPECT_EQ(ours.find("pelko-actor: agent") != std::string::npos, c.mcp) << ours;
        EXPECT_EQ(ran.status, 0) << ran.err;
        if (c.mcp) {
            EXPECT_NE(ran.out.find(R"("id":2,"result")"), std::string::npos) << ran.out;
            EXPECT_EQ(ran.out.find("Another program"), std::string::npos) << ran.out;
        } else {
            EXPECT_EQ(ran.out, "No deliveries.\n") << ran.err;
        }
    }
}

}  // namespace
}  // namespace cli::hub
