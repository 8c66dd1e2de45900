/*
 * Drives the outgoing HTTP client against a Node server that runs in a network namespace and
 * misbehaves in a different way on each port. The fixture writes the script and a test
 * certificate, starts the server and waits until its ports listen. A test then picks a behaviour
 * by its port, calls send on a runtime with one worker, and reads the body either under a cap or
 * piece by piece. Port 9006 has no listener and stands for a refused connection.
 */
#include "outgoing/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fleet/checks/probe/pki.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace outgoing {
namespace {

using pelko::testing::NetnsHost;

// Raw servers, one behaviour per port: a head past the limit, a close
// before any answer, a body cut short, a chunked body, interim answers
// before the final one, the request's own head sent back as the body, and
// a long body of announced length written in odd pieces, plain and over TLS.
constexpr const char* server_script = R"js(
const net = require('net');
const tls = require('tls');
const fs = require('fs');
const long = Buffer.alloc(300001);
for (let i = 0; i < long.length; i++) long[i] = (i * 31 + (i >> 9)) & 255;
const inPieces = s => {
  s.write('HTTP/1.1 200 OK\r\nContent-Length: ' + long.length + '\r\n\r\n');
  const sizes = [1, 777, 16385, 3, 40000, 5];
  for (let at = 0, n = 0; at < long.length; n++) {
    const size = sizes[n % sizes.length];
    s.write(long.subarray(at, at + size));
    at += size;
  }
};
const serve = (port, onHead) => net.createServer(s => {
  let seen = '';
  s.on('data', d => {
    seen += d;
    const end = seen.indexOf('\r\n\r\n');
    if (end >= 0 && !s.answered) { s.answered = true; onHead(s, seen.slice(0, end + 4)); }
  });
  s.on('error', () => {});
}).listen(port);
serve(9001, s => s.end('HTTP/1.1 200 OK\r\nX-Long: ' + 'a'.repeat(70000) + '\r\n\r\n'));
serve(9002, s => s.destroy());
serve(9003, s => s.end('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789'));
serve(9004, s => s.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' +
                       '5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n'));
serve(9007, s => s.end('HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n' +
                       'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal'));
serve(9005, (s, head) => s.end('HTTP/1.1 201 Created\r\nX-Twice: 1\r\nx-twice: 2\r\n' +
                               'Content-Length: ' + Buffer.byteLength(head) + '\r\n\r\n' + head));
serve(9008, inPieces);
const dir = process.argv[2];
tls.createServer({cert: fs.readFileSync(dir + '/server.pem'), key: fs.readFileSync(dir + '/server.key')},
                 s => {
  let seen = '';
  s.on('data', d => {
    seen += d;
    if (seen.indexOf('\r\n\r\n') >= 0 && !s.answered) { s.answered = true; inPieces(s); }
  });
  s.on('error', () => {});
}).listen(9009);
)js";

// Needs root for the namespace. SetUp must finish the certificate files before it starts the
// server, because the script reads them once at startup.
class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first, so that a skipped test has created neither a namespace nor a directory.
        PELKO_SKIP_UNLESS_ROOT();
        host_.emplace();
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/pelko-client-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream(dir_ + "/server.js") << server_script;
        // The certificate carries a name and no address, so a TLS client that connects by IP has
        // to be told which name to expect.
        pki_.issue("server", "DNS:server.test", "20200101000000Z", "20991231000000Z");
        std::filesystem::copy_file(pki_.path("server.pem"), dir_ + "/server.pem");
        std::filesystem::copy_file(pki_.path("server.key"), dir_ + "/server.key");
        // exec replaces the shell with node, so the spawned process is the server itself. The
        // second argument is the directory in which the script looks for its certificate and key.
        host_->spawn(fmt::format("exec node {}/server.js {}", dir_, dir_));
        // 9006 is left out on purpose: the tests count on nothing listening there.
        for (std::uint16_t port : {9001, 9002, 9003, 9004, 9005, 9007, 9008, 9009}) {
            ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, port)) << port;
        }
    }
    void TearDown() override {
        // googletest calls TearDown after a skipped SetUp too, and dir_ is still empty then.
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    SocketAddr at(std::uint16_t port) const {
        return {hub::scalars::parse_ip(host_->address()).value(), port};
    }
    // One address and no TLS settings, which means plain HTTP.
    Destination to(std::uint16_t port) const { return Destination{{at(port)}, std::nullopt}; }

    // Sets the host alone; the method, target and body stay at Request's defaults.
    static Request get() {
        Request r;
        r.host = "example.test";
        return r;
    }

    hub::fleet::checks::probe::testing::TestPki pki_;
    // Optional because the namespace may be created only after the root check in SetUp.
    std::optional<NetnsHost> host_;
    std::string dir_;
};

TEST_F(Client, SendsItsOwnHeadToTheFirstAddressThatAccepts) {
    runtime::Runtime rt({.workers = 1});
    Request r;
    r.method = "POST";
    r.target = "/path?q=1";
    r.host = "example.test:9005";
    // The same name twice with different values: both lines must be sent, in this order.
    r.headers = {{"X-One", "a"}, {"X-One", "b"}};
    r.body = "four";
    // The closed port refuses; the next address is taken.
    Destination d{{at(9006), at(9005)}, std::nullopt};
    // The lambda is called on the spot. Its closure is a temporary that lives until block_on
    // returns, so the coroutine can use what it captured.
    auto answer = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
        auto sent = co_await send(std::move(d), std::move(r));
        EXPECT_TRUE(sent.has_value());
        if (!sent) {
            co_return "";
        }
        EXPECT_EQ(sent->status(), 201u);
        EXPECT_EQ(sent->peer(), at(9005));
        // The server sends X-Twice: 1 and then x-twice: 2. The look-up ignores case and yields the
        // first value.
        EXPECT_EQ(sent->header("x-twice"), "1");
        EXPECT_FALSE(sent->header("X-Missing"));
        EXPECT_FALSE(sent->leaf_certificate());
        auto body = co_await read_capped(*sent, 4096);
        co_return body ? body->bytes : "";
    }());
    // The server echoes the head alone, so the body "four" shows up just as its length of 4.
    // Connection: close is sent because the request didn't ask for keep-alive.
    EXPECT_EQ(answer,
              "POST /path?q=1 HTTP/1.1\r\nHost: example.test:9005\r\nUser-Agent: pelko-hub\r\n"
              "X-One: a\r\nX-One: b\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
}

TEST_F(Client, ReadsBodiesInPiecesUnderACap) {
    // The body on 9004 is 11 bytes long. A limit of 11 takes it whole with more unset, 5 gives
    // "hello" with more set, and 0 gives nothing with more set, so a body that exactly fills the
    // limit doesn't count as cut.
    const struct {
        std::uint16_t port;
        std::size_t limit;
        std::optional<std::string> bytes;  // none: the read fails
        bool more;
    } cases[] = {
        {9004, 100, "hello world", false},
        // Interim answers are passed over.
        {9007, 100, "final", false},
        {9004, 11, "hello world", false},
        {9004, 5, "hello", true},
        {9004, 0, "", true},
        // A body that ends before its length is a failed read, however
        // little of it was wanted.
        {9003, 100, std::nullopt, false},
        {9003, 4, std::nullopt, false},
    };
    for (const auto& c : cases) {
        runtime::Runtime rt({.workers = 1});
        auto d = to(c.port);
        auto read = rt.block_on([&]() -> boost::asio::awaitable<std::expected<Capped, Error>> {
            auto request = get();
            auto sent = co_await send(std::move(d), std::move(request));
            if (!sent) {
                co_return std::unexpected(sent.error());
            }
            co_return co_await read_capped(*sent, c.limit);
        }());
        if (!c.bytes) {
            ASSERT_FALSE(read) << c.port << " " << c.limit;
            EXPECT_EQ(read.error().stage, Stage::Body);
            // The connection ended in an orderly way but too early, so there is no system error to
            // report.
            EXPECT_FALSE(read.error().os_error());
            continue;
        }
        ASSERT_TRUE(read) << c.port << " " << c.limit << ": " << display(read.error());
        EXPECT_EQ(read->bytes, *c.bytes) << c.port << " " << c.limit;
        EXPECT_EQ(read->more, c.more) << c.port << " " << c.limit;
    }
}

TEST_F(Client, ReadsALongBodyIntoRoomOfAnySize) {
    // The body the server writes: no stretch of it repeats another, so a
    // piece lost, doubled or out of order shows.
    std::string expected(300001, '\0');
    // Must stay the same formula as in the server script. The i >> 9 term shifts the pattern every
    // 512 bytes: byte 0 is 0, while byte 512 is (15872 + 1) & 255 = 1.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<char>((i * 31 + (i >> 9)) & 255);
    }
    Tls tls;
    // The destination is an IP address, so the name to check the certificate against is given
    // here.
    tls.peer = std::string("server.test");
    // With the system's roots off, the test authority is the one thing that can vouch for the
    // server.
    tls.system_roots = false;
    tls.extra_roots = {pki_.ca_der()};
    const struct {
        const char* label;
        std::uint16_t port;
        std::optional<Tls> tls;
    } cases[] = {{"plain", 9008, std::nullopt}, {"TLS", 9009, tls}};
    for (const auto& c : cases) {
        runtime::Runtime rt({.workers = 1});
        Destination d{{at(c.port)}, c.tls};
        auto read = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
            auto request = get();
            // Without keep-alive the connection could not be handed back by release() at the end.
            request.keep_alive = true;
            auto sent = co_await send(std::move(d), std::move(request));
            EXPECT_TRUE(sent) << c.label << ": " << (sent ? "" : display(sent.error()));
            if (!sent) {
                co_return "";
            }
            EXPECT_EQ(sent->content_length(), expected.size()) << c.label;
            // Room of one byte, of odd sizes below and above a TLS record
            // and the read buffer's, and then all that is left.
            const std::size_t rooms[] = {1, 4093, 16385, 65537, 70001, 3};
            // One byte longer than the body, so the last read still has room and a result of 0
            // means the end, not a full buffer. The fixed rooms add up to at most 156020 bytes and
            // so fit.
            std::string body(expected.size() + 1, '\0');
            std::size_t filled = 0;
            for (std::size_t n = 0;; ++n) {
                const std::size_t size = n < std::size(rooms) ? rooms[n] : body.size() - filled;
                auto got = co_await sent->read_into(std::span<char>(body.data() + filled, size));
                EXPECT_TRUE(got) << c.label << ": " << (got ? "" : display(got.error()));
                // Zero bytes mark the end of the body; an error was already reported above.
                if (!got || *got == 0) {
                    break;
                }
                EXPECT_LE(*got, size) << c.label;
                filled += *got;
            }
            body.resize(filled);
            // Read to its end, the connection can go on.
            EXPECT_TRUE(std::move(*sent).release()) << c.label;
            co_return body;
        }());
        EXPECT_EQ(read.size(), expected.size()) << c.label;
        // Compared as a boolean so that a mismatch doesn't print two strings of 300001 bytes.
        EXPECT_TRUE(read == expected) << c.label;
    }
}

TEST_F(Client, FailsAtTheStageThatFailed) {
    Request newline = get();
    // Written out as it stands, this value would end its line and add a second header.
    newline.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
    Request bad_host = get();
    bad_host.host = "a\nb";
    // os_error separates a failure the system reported, here the refused connection, from one the
    // client found by itself.
    struct {
        const char* label;
        std::uint16_t port;
        Request request;
        Stage stage;
        bool os_error;
    } cases[] = {
        {"a head past the limit", 9001, get(), Stage::Head, false},
        {"closed before an answer", 9002, get(), Stage::Head, false},
        {"refused", 9006, get(), Stage::Connect, true},
        // Refused before any connection: the port would have refused.
        {"a line break in a value", 9006, std::move(newline), Stage::Send, false},
        {"a line break in the host", 9006, std::move(bad_host), Stage::Send, false},
    };
    // Not const, because the request is moved out of its case.
    for (auto& c : cases) {
        runtime::Runtime rt({.workers = 1});
        auto sent = rt.block_on(send(to(c.port), std::move(c.request)));
        ASSERT_FALSE(sent) << c.label;
        EXPECT_EQ(sent.error().stage, c.stage) << c.label << ": " << display(sent.error());
        EXPECT_EQ(sent.error().os_error(), c.os_error) << c.label;
    }
}

}  // namespace
}  // namespace outgoing
