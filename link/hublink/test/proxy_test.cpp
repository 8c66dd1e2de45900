// The header as an independent reader of PROXY protocol version 2 sees it:
// haproxy accepts the hub link's streams on a Unix socket with accept-proxy
// and logs each stream's client address and port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/relay_host.hpp"
#include "hublink/hublink.hpp"

// Sends one stream end to end and checks what haproxy logged about it. The test starts an echo
// server and an haproxy child whose Unix socket is the link's target; one_stream then starts the
// link, dials through a device and sends a line that must come back. Link, device and echo server
// share one io_context, while haproxy is a separate process. Seen carries the results out of the
// coroutine. The socket must exist before the link starts, and the log is searched after the
// io_context has run.
extern char** environ;

namespace pelko::link::hublink {
namespace {

using fixtures::RelayHost;

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr auto test_limit = std::chrono::seconds(60);
constexpr auto call_limit = std::chrono::seconds(10);

// haproxy in the foreground, its log lines read from one pipe.
class Haproxy {
  public:
    explicit Haproxy(const std::string& config) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not inherit O_CLOEXEC, so the child keeps descriptors 1 and 2
        // while both original pipe ends close on exec.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // With -db haproxy does not fork into the background, so pid_ stays the process to signal
        // and reap.
        const char* argv[] = {"haproxy", "-db", "-f", config.c_str(), nullptr};
        EXPECT_EQ(
            ::posix_spawnp(&pid_, "haproxy", &actions, nullptr, const_cast<char**>(argv), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // With the parent's write end closed, a read returns 0 once haproxy has exited, instead of
        // blocking.
        out_ = out[0];
    }
    ~Haproxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    // Reads its output until it holds the text; false when it did not in time.
    bool wait_for(const std::string& text) {
        // One deadline covers all rounds, so a steady trickle of other log lines cannot extend the
        // wait.
        const auto deadline = SteadyClock::now() + call_limit;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            pollfd p{out_, POLLIN, 0};
            // The time left is tested first because a negative timeout would make poll wait
            // without limit.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

asio::awaitable<void> echo_one(tcp::socket s) {
    std::array<char, 1024> buf{};
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_result);
        if (ec) {
            co_return;
        }
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_result);
        if (wec) {
            co_return;
        }
    }
}

// The coroutine's own shared_ptr keeps the acceptor alive while an accept is pending. The loop
// ends when the test's completion handler closes the acceptor, which fails that accept.
asio::awaitable<void> echo_all(std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
        auto [ec, s] = co_await a->async_accept(as_result);
        if (ec) {
            co_return;
        }
        asio::co_spawn(a->get_executor(), echo_one(std::move(s)), asio::detached);
    }
}

struct Seen {
    std::string reply;
    std::uint16_t port = 0;
};

// key and seen point into the test's frame, which must outlive this coroutine. Failures use
// ADD_FAILURE and co_return, since the fatal ASSERT macros contain a plain return, which a
// coroutine does not allow.
asio::awaitable<void> one_stream(Settings settings, const tunnel::PrivateKey* key, Seen* seen) {
    auto ex = co_await asio::this_coro::executor;
    auto starting = Link::start(ex, std::move(settings), SteadyClock::now() + 30s);
    auto link = co_await std::move(starting);
    if (!link) {
        ADD_FAILURE() << link.error().text;
        co_return;
    }
    auto device = tunnel::Device::create(*key, (*link)->address().reveal(), {});
    if (!device) {
        ADD_FAILURE() << "no device";
        co_return;
    }
    auto s = co_await (*device)->dial(invites::stream_port, call_limit);
    if (!s) {
        ADD_FAILURE() << "the dial failed";
        co_return;
    }
    // The stream's port on the device's side, which the test expects haproxy to log as %cp.
    seen->port = s->local_port();
    std::string line = "through haproxy\n";
    const auto out = asio::buffer(line);
    auto w = co_await s->write(out);
    EXPECT_TRUE(w);
    std::array<std::uint8_t, 64> buf{};
    // The echo may arrive in pieces, so reading goes on until the newline. An error or an empty
    // read leaves a partial reply, which the test's comparison then rejects.
    while (seen->reply.find('\n') == std::string::npos) {
        const auto into = asio::buffer(buf);
        auto n = co_await s->read_some(into);
        if (!n || *n == 0) {
            break;
        }
        seen->reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_await s->finish();
    s->close();
    (*device)->close();
    co_await (*link)->close();
}

TEST(HublinkProxy, HaproxyReadsTheDeviceAddressAndPortFromTheHeader) {
    char pattern[] = "/tmp/hublink-proxy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    auto dir = statedir::open(base + "/state");
    ASSERT_TRUE(dir) << dir.error().text;
    auto store = devices::Store::open(*dir, [] { return std::chrono::system_clock::now(); });
    ASSERT_TRUE(store);
    const auto key = tunnel::PrivateKey::generate();
    devices::Device d;
    d.key = key.public_key();
    d.name = "proxied";
    auto permitted = (*store)->permit(d);
    ASSERT_TRUE(permitted);

    asio::io_context io(1);
    // Port 0 lets the system pick a free port, which the configuration below takes from
    // local_endpoint().
    auto backend =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, echo_all(backend), asio::detached);

    std::filesystem::create_directory(base + "/hub");
    std::filesystem::permissions(base + "/hub", std::filesystem::perms::owner_all);
    const std::string socket = base + "/hub/link.sock";
    const std::string config = base + "/haproxy.cfg";
    // accept-proxy makes %ci and %cp come from the header rather than from the Unix socket. The
    // temporary stream closes at the end of this statement, so the file is written out before
    // haproxy starts.
    std::ofstream(config) << "global\n  log stderr format raw local0\n"
                             "defaults\n  mode tcp\n  log global\n  log-format \"%ci:%cp\"\n"
                             "  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                             "frontend link\n  bind unix@"
                          << socket
                          << " mode 600 accept-proxy\n  default_backend echo\n"
                             "backend echo\n  server echo 127.0.0.1:"
                          << backend->local_endpoint().port() << "\n";
    Seen seen;
    {
        Haproxy haproxy(config);
        const auto deadline = SteadyClock::now() + call_limit;
        while (!std::filesystem::is_socket(socket) && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(std::filesystem::is_socket(socket)) << haproxy.output();

        RelayHost relay;
        Settings settings;
        settings.identity.key = tunnel::PrivateKey::generate();
        settings.identity.psk = tunnel::PresharedKey::generate();
        settings.identity.relay = *tunnel::own_relay(relay.text());
        settings.target = socket;
        settings.devices = store->get();
        settings.direct_host = "127.0.0.1";
        bool done = false;
        // Runs however the coroutine ends. Closing the backend ends echo_all, so run_for can
        // return early once no work is left; done stays false if the time limit runs out first.
        asio::co_spawn(io, one_stream(std::move(settings), &key, &seen), [&](std::exception_ptr) {
            done = true;
            backend->close();
        });
        io.run_for(test_limit);
        ASSERT_TRUE(done);
        EXPECT_EQ(seen.reply, "through haproxy\n");
        // Same shape as the log-format: port 40000 gives the permitted address followed by
        // ":40000".
        const std::string logged =
            devices::address_text(permitted->address) + ":" + std::to_string(seen.port);
        // The log line can reach the pipe later than the reply reached the device, so this waits
        // for it.
        EXPECT_TRUE(haproxy.wait_for(logged)) << "expected " << logged << " in\n"
                                              << haproxy.output();
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

}  // namespace
}  // namespace pelko::link::hublink
