// The relay between real clients on loopback: what it tells a client, how it
// carries frames between keys, that the newest connection of a key wins,
// that a sender past its budget for a client that does not read loses its
// own frames to it without holding up anyone, and the program's start
// line.

#include "relay/relay.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "mesh/relay_wire.hpp"
#include "mesh/secure_socket.hpp"

namespace pelko::link::relay {
namespace {

using mesh::RelayFrameType;
using Bytes = std::vector<std::uint8_t>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The most one test waits for its steps.
constexpr auto test_deadline = std::chrono::seconds(60);

// Runs `body` on `io` (where the relay runs too) to its end.
void run(asio::io_context& io, asio::awaitable<void> body) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    io.run_for(test_deadline);
    ASSERT_TRUE(done) << "the test's steps did not end in time";
    if (failure) {
        std::rethrow_exception(failure);
    }
}

struct Fixture {
    explicit Fixture(Options o = {}) {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        relay = Relay::start(std::move(a), o);
    }
    ~Fixture() { relay->stop(); }
    asio::io_context io{1};
    std::shared_ptr<Relay> relay;
};

struct Client {
    mesh::SecureSocket socket;
    mesh::PublicKey key;
    std::string local;
};

asio::awaitable<Client> connect(tcp::endpoint at, mesh::KeyPair key, int receive_buffer = 0) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (receive_buffer != 0) {
        s.open(tcp::v4());
        s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    auto [ec] = co_await s.async_connect(at, as_result);
    EXPECT_FALSE(ec);
    const std::string local = "127.0.0.1:" + std::to_string(s.local_endpoint().port());
    mesh::HandshakeOptions o;
    o.pattern = mesh::Pattern::XX;
    o.initiator = true;
    o.local = key.clone();
    o.prologue = mesh::relay_prologue_bytes();
    auto secured = co_await mesh::secure(std::move(s), std::move(o), {});
    if (!secured) {
        throw std::runtime_error("the relay's handshake failed");
    }
    co_return Client{std::move(*secured), key.public_key, local};
}

struct Got {
    RelayFrameType type;
    mesh::PublicKey key;
    std::string body;
};

asio::awaitable<std::optional<Got>> next(Client& c) {
    Bytes text;
    auto r = co_await c.socket.read(text);
    if (!r) {
        co_return std::nullopt;
    }
    auto f = mesh::parse_relay_frame(text);
    if (!f) {
        throw std::runtime_error("the relay sent a frame that does not read");
    }
    co_return Got{f->type, f->key, std::string(f->body.begin(), f->body.end())};
}

Bytes of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

asio::awaitable<void> send(Client& c, RelayFrameType t, const mesh::PublicKey& to,
                           std::string_view body) {
    const Bytes frame = mesh::relay_frame(t, to, of(body));
    auto w = co_await c.socket.write(frame);
    EXPECT_TRUE(w);
}

asio::awaitable<void> ping(Client& c, std::string_view eight) {
    const Bytes frame = mesh::relay_frame(RelayFrameType::Ping, of(eight));
    auto w = co_await c.socket.write(frame);
    EXPECT_TRUE(w);
}

TEST(Relay, TellsTheAddressItSeesAndCarriesFramesBetweenKeys) {
    Fixture f;
    run(f.io, [](Fixture* f) -> asio::awaitable<void> {
        auto a = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        auto b = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        for (Client* c : {&a, &b}) {
            auto seen = co_await next(*c);
            EXPECT_EQ(seen->type, RelayFrameType::Seen);
            EXPECT_EQ(seen->body, c->local);
        }
        co_await send(a, RelayFrameType::Send, b.key, "hello b");
        auto got = co_await next(b);
        EXPECT_EQ(got->type, RelayFrameType::Receive);
        EXPECT_EQ(got->key, a.key);  // the sender's proven key
        EXPECT_EQ(got->body, "hello b");
        co_await send(b, RelayFrameType::Send, a.key, "hello a");
        got = co_await next(a);
        EXPECT_EQ(got->key, b.key);
        EXPECT_EQ(got->body, "hello a");
        // A key that no client holds.
        const auto nobody = mesh::generate_key_pair().public_key;
        co_await send(a, RelayFrameType::Send, nobody, "anyone?");
        got = co_await next(a);
        EXPECT_EQ(got->type, RelayFrameType::Gone);
        EXPECT_EQ(got->key, nobody);
        co_await ping(a, "12345678");
        got = co_await next(a);
        EXPECT_EQ(got->type, RelayFrameType::Pong);
        EXPECT_EQ(got->body, "12345678");
    }(&f));
}

TEST(Relay, TheNewestConnectionOfAKeyWins) {
    Fixture f;
    run(f.io, [](Fixture* f) -> asio::awaitable<void> {
        const auto key = mesh::generate_key_pair();
        auto first = co_await connect(f->relay->local_endpoint(), key.clone());
        co_await next(first);
        auto second = co_await connect(f->relay->local_endpoint(), key.clone());
        co_await next(second);
        // The older one is closed.
        EXPECT_FALSE(co_await next(first));
        auto other = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        co_await next(other);
        co_await send(other, RelayFrameType::Send, key.public_key, "to the newest");
        auto got = co_await next(second);
        EXPECT_EQ(got->body, "to the newest");
    }(&f));
}

TEST(Relay, ASenderPastItsBudgetForAClientThatDoesNotReadLosesOnlyItsOwnFrames) {
    Fixture f(Options{.queue_limit = 512 * 1024, .sender_budget = 256 * 1024});
    run(f.io, [](Fixture* f) -> asio::awaitable<void> {
        auto a = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        auto b = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        // A small receive buffer, so that little of what waits for it hides
        // in the system's buffers.
        auto stuck =
            co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair(), 16 * 1024);
        co_await next(a);
        co_await next(b);
        const std::string chunk(60000, 'x');
        constexpr int rounds = 25, per_round = 8;
        // Each round ends with a ping, answered after every send before it:
        // the relay has judged them all when the pong comes.
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < per_round; ++i) {
                co_await send(a, RelayFrameType::Send, stuck.key, chunk);
            }
            co_await send(a, RelayFrameType::Send, b.key, "still here");
            auto got = co_await next(b);
            EXPECT_EQ(got->body, "still here");
            co_await ping(a, "roundend");
            for (;;) {
                auto reply = co_await next(a);
                if (!reply || reply->type == RelayFrameType::Pong) {
                    break;
                }
                // The client that does not read stays on the relay.
                EXPECT_NE(reply->type, RelayFrameType::Gone);
            }
        }
        // Another sender's frame still gets to it, after what of the first
        // sender's was kept.
        co_await send(b, RelayFrameType::Send, stuck.key, "after");
        int kept = 0;
        for (;;) {
            auto got = co_await next(stuck);
            if (!got) {
                ADD_FAILURE() << "the client that does not read was cut off";
                co_return;
            }
            if (got->key == b.key) {
                EXPECT_EQ(got->body, "after");
                break;
            }
            kept += got->type == RelayFrameType::Receive ? 1 : 0;
        }
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, rounds * per_round);
        co_await send(b, RelayFrameType::Send, a.key, "after");
        auto got = co_await next(a);
        EXPECT_EQ(got->body, "after");
    }(&f));
}

// The body of a test's frame `i`: its number, then bytes of its own, short
// and long ones mixed so that some are opened where they are read and some
// on the relay's sealing threads.
std::string numbered(int i) {
    const std::size_t size =
        i % 3 == 0 ? 40 + i : 20000 + (static_cast<std::size_t>(i) * 997) % 45000;
    std::string body = std::to_string(i) + ":";
    body.resize(size, static_cast<char>('a' + i % 26));
    return body;
}

TEST(Relay, LongAndShortFramesReachASlowReaderWholeAndInOrder) {
    // Room for all of it, so that nothing is dropped for a budget.
    Fixture f(Options{.queue_limit = 64 * 1024 * 1024, .sender_budget = 64 * 1024 * 1024});
    run(f.io, [](Fixture* f) -> asio::awaitable<void> {
        auto a = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        auto slow =
            co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair(), 16 * 1024);
        co_await next(a);
        co_await next(slow);
        constexpr int frames = 600;
        for (int i = 0; i < frames; ++i) {
            co_await send(a, RelayFrameType::Send, slow.key, numbered(i));
            if (i % 50 == 0) {
                co_await ping(a, fmt::format("{:08}", i));
            }
        }
        // The pongs come back in the order of their pings, each after the
        // frames sent before it were taken.
        for (int i = 0; i < frames; i += 50) {
            auto got = co_await next(a);
            if (!got) {
                ADD_FAILURE() << "the sender was cut off before pong " << i;
                co_return;
            }
            EXPECT_EQ(got->type, RelayFrameType::Pong);
            EXPECT_EQ(got->body, fmt::format("{:08}", i));
        }
        // Only now does the reader read: every frame waited on the relay.
        for (int i = 0; i < frames; ++i) {
            auto got = co_await next(slow);
            if (!got) {
                ADD_FAILURE() << "the reader was cut off at frame " << i;
                co_return;
            }
            EXPECT_EQ(got->key, a.key);
            if (got->body != numbered(i)) {
                ADD_FAILURE() << "frame " << i << " came as frame "
                              << got->body.substr(0, got->body.find(':'));
                co_return;
            }
        }
    }(&f));
}

TEST(Relay, WhatASenderSentBeforeItWasCutStillArrives) {
    Fixture f;
    run(f.io, [](Fixture* f) -> asio::awaitable<void> {
        auto b = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        co_await next(b);
        constexpr int frames = 64;
        mesh::PublicKey gone;
        {
            auto a = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
            co_await next(a);
            gone = a.key;
            // All in one write, then cut at once: the relay reads the end
            // while the last records are still being opened.
            std::vector<Bytes> all;
            std::vector<std::span<const std::uint8_t>> texts;
            for (int i = 0; i < frames; ++i) {
                all.push_back(
                    mesh::relay_frame(RelayFrameType::Send, b.key, of(numbered(3 * i + 1))));
            }
            for (const auto& t : all) {
                texts.emplace_back(t);
            }
            const std::span<const std::span<const std::uint8_t>> whole(texts);
            auto w = co_await a.socket.write(whole);
            EXPECT_TRUE(w);
            a.socket.close();
        }
        for (int i = 0; i < frames; ++i) {
            auto got = co_await next(b);
            if (!got) {
                ADD_FAILURE() << "the receiver was cut off at frame " << i;
                co_return;
            }
            if (got->body != numbered(3 * i + 1)) {
                ADD_FAILURE() << "frame " << i << " is not what was sent";
                co_return;
            }
        }
        // And then the sender is off the relay: a frame to it is answered
        // with Gone before the pong that follows it.
        for (bool off = false; !off;) {
            co_await send(b, RelayFrameType::Send, gone, "anyone?");
            co_await ping(b, "areyouth");
            for (;;) {
                auto got = co_await next(b);
                off = off || got->type == RelayFrameType::Gone;
                if (got->type == RelayFrameType::Pong) {
                    break;
                }
            }
        }
    }(&f));
}

TEST(Relay, ClosesAClientThatSendsWhatItShouldNot) {
    Fixture f;
    run(f.io, [](Fixture* f) -> asio::awaitable<void> {
        auto ok = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        co_await next(ok);
        // A message too short to be a handshake's first: closed without a
        // word.
        {
            tcp::socket raw(co_await asio::this_coro::executor);
            co_await raw.async_connect(f->relay->local_endpoint(), asio::use_awaitable);
            const std::string junk("\x00\x05hello", 7);
            co_await asio::async_write(raw, asio::buffer(junk), asio::use_awaitable);
            char byte;
            auto [ec, n] = co_await asio::async_read(raw, asio::buffer(&byte, 1), as_result);
            EXPECT_TRUE(ec);
            EXPECT_EQ(n, 0u);
        }
        // A frame that only the relay sends.
        auto bad = co_await connect(f->relay->local_endpoint(), mesh::generate_key_pair());
        co_await next(bad);
        co_await send(bad, RelayFrameType::Receive, ok.key, "forged");
        EXPECT_FALSE(co_await next(bad));
        // The other client is unaffected, and received nothing forged.
        co_await ping(ok, "yetalive");
        auto got = co_await next(ok);
        EXPECT_EQ(got->type, RelayFrameType::Pong);
    }(&f));
}

// The program: its start line, a client served, SIGTERM; and its usage.
// A program the test has not reaped is killed when it goes out of scope, so
// that a failing step leaves no relay behind holding the test runner's
// output open.
struct Program {
    pid_t pid = -1;
    int err = -1;
    Program() = default;
    Program(Program&& o) noexcept : pid(std::exchange(o.pid, -1)), err(std::exchange(o.err, -1)) {}
    Program& operator=(Program&&) = delete;
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (err >= 0) {
            ::close(err);
        }
    }
};

Program spawn(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Program p;
    p.pid = ::fork();
    if (p.pid == 0) {
        // Nothing of the test's own standard streams but its error pipe.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(fds[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(PELKO_LINK_RELAY_BINARY));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    p.err = fds[0];
    return p;
}

// Standard error up to its first line (or its end), within the deadline.
std::string first_line(int fd) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

int exit_status(Program& p) {
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    p.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RelayProgram, SaysWhereItListensAndServesUntilTerminated) {
    auto p = spawn({"-listen", "127.0.0.1:0"});
    const std::string line = first_line(p.err);
    const std::string start = "pelko-link-relay: listening on 127.0.0.1:";
    ASSERT_TRUE(line.starts_with(start)) << line;
    const auto port = static_cast<unsigned short>(std::stoi(line.substr(start.size())));
    asio::io_context io(1);
    run(io, [](unsigned short port) -> asio::awaitable<void> {
        auto c = co_await connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  mesh::generate_key_pair());
        auto seen = co_await next(c);
        EXPECT_EQ(seen->body, c.local);
    }(port));
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(exit_status(p), 0);
}

// A wrong command line is named in a line before the usage (its words
// without their control characters); an empty one gives the usage alone.
TEST(RelayProgram, NamesWhatIsWrongInItsCommandLineBeforeTheUsage) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{}, ""},
        {{"bogus"}, "unknown argument bogus"},
        {{"-port", "1"}, "unknown option -port"},
        {{"bo\x1b[2Jgus"}, "unknown argument bo[2Jgus"},
        {{"-listen"}, "-listen needs its HOST:PORT"},
        {{"-listen", "nocolon"}, "-listen takes HOST:PORT, not nocolon"},
        {{"-listen", "127.0.0.1:0", "--listen=127.0.0.1:1"}, "-listen is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto q = spawn(c.args);
        std::string text;
        for (std::string line; !(line = first_line(q.err)).empty();) {
            text += line;
        }
        EXPECT_EQ(exit_status(q), 2);
        EXPECT_EQ(text, (c.said.empty() ? "" : "pelko-link-relay: " + c.said + "\n") +
                            "usage: pelko-link-relay -listen HOST:PORT\n");
    }
}

// Help is asked for as the relay's flags are written, with one dash or
// two; it goes to standard output with status 0, and nothing listens.
TEST(RelayProgram, PrintsItsHelpOnStandardOutput) {
    for (const std::string args : {"--help", "-h", "-help", "-listen 127.0.0.1:0 --help"}) {
        SCOPED_TRACE(args);
        const std::string command = std::string(PELKO_LINK_RELAY_BINARY) + " " + args +
                                    " 2>&1 >/dev/null | wc -c; " + PELKO_LINK_RELAY_BINARY + " " +
                                    args + " 2>/dev/null; echo \"status $?\"";
        FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string out;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, shell)) > 0;) {
            out.append(chunk, n);
        }
        ::pclose(shell);
        // The byte count of standard error, then standard output and the status.
        EXPECT_TRUE(out.starts_with("0\nusage: pelko-link-relay -listen HOST:PORT\n")) << out;
        EXPECT_NE(out.find("\"pelko-link-relay: listening on ADDR\""), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("\nstatus 0\n")) << out;
    }
}

}  // namespace
}  // namespace pelko::link::relay
