/*
 * Starts a hub on a Unix socket in a fresh folder and checks which streams it serves there: one
 * that opens with a 52-byte PROXY v2 header is served under the source address the header names.
 * header() builds those bytes, over_link() sends them and collects the answer, and the LinkServe
 * fixture counts the calls of the gate's unnamed hook, expected once for each refused stream. The
 * last test lets a real haproxy write the header.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "fleet/access/listen/harness.hpp"

extern char** environ;

namespace {

using namespace listen_test;
namespace fs = std::filesystem;

// Signature (12 bytes), command, family and a two-byte length make 16 bytes; two addresses and two
// ports add 36, the default length 0x24, for 52 in all. The arguments change what a field says,
// never how many bytes follow it.
std::string header(unsigned char command = 0x21, unsigned char family = 0x21,
                   unsigned char length = 0x24, const std::string& source = "fd50:454c:4b4f:1::5") {
    // A list of characters, because a string literal would end at the zero byte inside the
    // signature.
    std::string h = {'\x0D', '\x0A', '\x0D', '\x0A', '\x00', '\x0D',
                     '\x0A', '\x51', '\x55', '\x49', '\x54', '\x0A'};
    h += static_cast<char>(command);
    h += static_cast<char>(family);
    h += '\x00';
    h += static_cast<char>(length);
    for (auto b : asio::ip::make_address_v6(source).to_bytes()) {
        h += static_cast<char>(b);
    }
    h += std::string(16, '\0');
    h += "\xC3\x50\x01\xBB";  // source port 50000, destination 443
    return h;
}

// Sends `bytes` on a new stream of the link socket; what came back before
// the hub closed it.
std::string over_link(const std::string& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Ends at the hub's close (0) or at an error. A reset counts as closed too; only the 10 s
    // timeout, which shows as EAGAIN, marks the stream as still open.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0 && errno == EAGAIN) {
        out += "[still open]";
    }
    ::close(fd);
    return out;
}

class LinkServe : public ::testing::Test {
  protected:
    fs::path dir = temp_folder("pelko-link-serve");
    std::string path = (dir / "link.sock").string();
    std::shared_ptr<std::atomic<int>> unnamed = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<Hub> hub;

    void SetUp() override {
        Hub::Options o;
        o.link_path = path;
        // The short header case sends 51 bytes and keeps its end open, so the hub has to give up
        // by itself, well before over_link's 10 s run out.
        o.limits.handshake = 500ms;
        auto count = unnamed;
        o.gate.unnamed = [count]() -> asio::awaitable<void> {
            ++*count;
            co_return;
        };
        hub = std::make_unique<Hub>(std::move(o));
        ASSERT_EQ(hub->error, "");
    }
    void TearDown() override {
        hub.reset();
        fs::remove_all(dir);
    }
};

TEST_F(LinkServe, ServesAStreamAsTheDeviceItNames) {
    const auto r = over_link(path, header() + get("/peer"));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nfd50:454c:4b4f:1::5 50000 link")) << r;
    EXPECT_EQ(unnamed->load(), 0);
}

TEST_F(LinkServe, RefusesEveryOtherHeader) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The cases built by header() each change one thing in the accepted form. The spaces after the
    // plain request bring it past 52 bytes, so it is not refused merely for being short.
    const Case cases[] = {
        {"a PROXY v1 line",
         "PROXY TCP6 fd50:454c:4b4f:1::5 fd50:454c:4b4f::1 50000 443\r\n" + get("/peer")},
        {"the LOCAL command", header(0x20) + get("/peer")},
        {"IPv4 over a stream", header(0x21, 0x11) + get("/peer")},
        {"a length of 35", header(0x21, 0x21, 0x23) + get("/peer")},
        {"a source outside the mesh", header(0x21, 0x21, 0x24, "fd50:454c:4b50::5") + get("/peer")},
        {"a short header", header().substr(0, 51)},
        {"plain HTTP", get("/peer") + std::string(40, ' ')},
    };
    // One hub and one count serve all the cases, so after the third refusal the count must be 3.
    // It is awaited because the client may see the close first.
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(over_link(path, c.bytes), "");
        ++refused;
        EXPECT_TRUE(eventually([&] { return unnamed->load() == refused; }));
    }
}

TEST_F(LinkServe, RefusesAStreamOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    // The client may pass the socket's file mode, but is not the hub's user.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX);s.settimeout(5);s.connect(sys.argv[1])\n"
        "try:\n"
        "  s.sendall(bytes.fromhex(sys.argv[2]))\n"
        "  d=s.recv(100)\n"
        "except (ConnectionResetError, BrokenPipeError):\n"
        "  d=b''\n"
        "print('closed' if d==b'' else 'answered')\n";
    std::ofstream(dir / "client.py") << script;
    std::string hex;
    // Unsigned, since a signed 0xC3 would be widened to ffffffc3 and cut to "ff" by the three-byte
    // buffer.
    for (unsigned char c : header() + get("/peer")) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    const auto [out, status] = shell(
        "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
        "--ambient-caps=+dac_override python3 " +
        (dir / "client.py").string() + " " + path + " " + hex + " 2>&1");
    // The script connects outside its try, so a failed connect prints a traceback, which 2>&1
    // brings into out and fails this comparison.
    EXPECT_EQ(out, "closed\n");
    EXPECT_TRUE(eventually([&] { return unnamed->load() == 1; }));
}

TEST_F(LinkServe, TakesHaproxysHeader) {
    tcp::endpoint front;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port; the acceptor closes at the end of this block so
        // that haproxy can bind it.
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        front = a.local_endpoint();
    }
    const auto config = (dir / "haproxy.cfg").string();
    std::ofstream(config) << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 5s\n"
                             "  timeout server 5s\n"
                             "frontend device\n  bind 127.0.0.1:"
                          << front.port()
                          << "\n  tcp-request connection set-src ipv6(fd50:454c:4b4f:2::9)\n"
                             "  tcp-request connection set-src-port int(40001)\n"
                             "  default_backend hub\n"
                             "backend hub\n  server link unix@"
                          << path << " send-proxy-v2\n";
    const char* argv[] = {"haproxy", "-db", "-f", config.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "haproxy", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    const bool up = eventually([&] {
        Client probe(front, "", 200ms);
        return !probe.ec;
    });
    std::string answer;
    if (up) {
        Client c(front);
        c.send(get("/peer"));
        answer = c.read_all();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Checked only after haproxy was stopped and reaped, since a failed ASSERT leaves the test at
    // once.
    ASSERT_TRUE(up) << "haproxy did not start";
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfd50:454c:4b4f:2::9 40001 link")) << answer;
}

}  // namespace
