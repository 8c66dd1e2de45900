// Floods on loopback against the built relay and mesh node, each under a
// lowered descriptor limit: idle connections from one address (bare ones,
// and clients that prove a throwaway key and then say nothing) leave the
// relay and the hub's direct port serving the devices of other addresses,
// and are closed in the end; frames aimed at the hub's key by another relay
// client leave the hub on its relay and its relayed device answered.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/steps.hpp"
#include "mesh/node.hpp"
#include "mesh/relay_wire.hpp"
#include "mesh/secure_socket.hpp"
#include "testing/async.hpp"
#include "tunnel/address.hpp"
#include "tunnel/node.hpp"

namespace pelko::link::tunnel {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The descriptors the program under test may open.
constexpr rlim_t lowered_limit = 128;
constexpr auto start_deadline = std::chrono::seconds(30);
// The longest wait for one step: a device joining, a round trip, a path.
constexpr auto step_deadline = std::chrono::seconds(20);
// Idle connections are closed by then (the handshake's 10 s, and the
// relay's idle limit).
constexpr auto close_deadline = std::chrono::seconds(60);
constexpr auto test_deadline = std::chrono::seconds(240);
constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr std::uint16_t echo_port = 443;

void run(asio::io_context& io, asio::awaitable<void> body) {
    link::fixtures::run_steps(io, std::move(body), test_deadline);
}

using link::fixtures::pause;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t lines_with(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

tcp::endpoint endpoint_of(const std::string& text) {
    const auto colon = text.rfind(':');
    return tcp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                         static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

// A built program with its descriptor limit lowered (0: as the test's) and
// its standard output and error in one file; killed at the end.
class Program {
  public:
    Program(const std::string& binary, const std::vector<std::string>& args, fs::path out,
            rlim_t limit)
        : out_(std::move(out)) {
        std::vector<std::string> copies(args);
        std::string path = binary;
        std::vector<char*> argv{path.data()};
        for (auto& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (limit != 0) {
                const rlimit lowered{limit, limit};
                ::setrlimit(RLIMIT_NOFILE, &lowered);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fd);
    }
    ~Program() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string output() const { return read_file(out_); }
    // The rest of the first line that begins with `start`, once one is there.
    std::optional<std::string> wait_for(const std::string& start) const {
        const auto until = Clock::now() + start_deadline;
        while (Clock::now() < until) {
            std::istringstream lines(output());
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with(start)) {
                    return line.substr(start.size());
                }
            }
            std::this_thread::sleep_for(poll_interval);
        }
        ADD_FAILURE() << "no line '" << start << "' in time:\n" << output();
        return std::nullopt;
    }

  private:
    fs::path out_;
    pid_t pid_ = -1;
};

fs::path test_folder() {
    const auto dir = fs::path(::testing::TempDir()) /
                     ("flood-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The relay program on a loopback port; its address, host:port.
std::optional<std::string> relay_address(const Program& relay) {
    return relay.wait_for("pelko-link-relay: listening on ");
}

// Bare TCP connections from `from` that never send a byte, each held by
// the test until it is dropped. The system completes them even while the
// program does not accept.
class IdleConnections {
  public:
    IdleConnections(const std::string& from, const tcp::endpoint& to, int count) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(to.port());
        ::inet_pton(AF_INET, to.address().to_string().c_str(), &target.sin_addr);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
            fds_.push_back(fd);
        }
        const auto until = Clock::now() + step_deadline;
        for (int fd : fds_) {
            pollfd p{fd, POLLOUT, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1);
        }
    }
    ~IdleConnections() {
        for (int fd : fds_) {
            ::close(fd);
        }
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // How many of them the program has closed.
    std::size_t closed() const {
        std::size_t n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1) {
                char byte;
                const auto r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                n += r <= 0 ? 1 : 0;
            }
        }
        return n;
    }
    std::size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

// Relay clients from `from` that prove a throwaway key each and then say
// nothing more; `held` counts those that got that far, `closed` those the
// relay closed since.
struct SilentClients {
    std::atomic<int> settled{0};
    std::atomic<int> held{0};
    std::atomic<int> closed{0};
};

asio::awaitable<void> silent_client(std::shared_ptr<SilentClients> counts, std::string from,
                                    tcp::endpoint to) {
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    auto [cec] = co_await s.async_connect(to, as_result);
    if (cec) {
        ++counts->settled;
        co_return;
    }
    mesh::HandshakeOptions o;
    o.pattern = mesh::Pattern::XX;
    o.initiator = true;
    o.local = mesh::generate_key_pair();
    o.prologue = mesh::relay_prologue_bytes();
    auto secured = co_await mesh::secure(std::move(s), std::move(o), {});
    Bytes text;
    if (!secured || !co_await secured->read(text)) {
        ++counts->settled;
        co_return;
    }
    ++counts->held;
    ++counts->settled;
    while (co_await secured->read(text)) {
    }
    ++counts->closed;
}

// Waits until `done` holds, asking every 50 ms.
asio::awaitable<bool> eventually(std::function<bool()> done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) {
            co_return false;
        }
        co_await pause(poll_interval);
    }
    co_return true;
}

// One exchange over a fresh stream: what is written comes back.
template <class Dial>
asio::awaitable<bool> round_trip(Dial dial) {
    auto s = co_await dial();
    if (!s) {
        co_return false;
    }
    const std::string ask = "GET /health";
    auto w = co_await s->write(asio::buffer(ask));
    std::string got;
    char buf[64];
    while (w && got.size() < ask.size()) {
        auto n = co_await s->read_some(asio::buffer(buf));
        if (!n || *n == 0) {
            break;
        }
        got.append(buf, *n);
    }
    s->close();
    co_return got == ask;
}

// Echoes every TCP connection back, on the test's context.
asio::awaitable<void> echo_tcp(std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
        auto [ec, socket] = co_await a->async_accept(as_result);
        if (ec) {
            co_return;
        }
        asio::co_spawn(
            a->get_executor(),
            [](tcp::socket s) -> asio::awaitable<void> {
                char buf[4096];
                for (;;) {
                    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_result);
                    if (rec) {
                        co_return;
                    }
                    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), as_result);
                    if (wec) {
                        co_return;
                    }
                }
            }(std::move(socket)),
            asio::detached);
    }
}

using link::fixtures::echo_streams;

// A hub node in the test's process on the relay program, whose devices stay
// relayed: the endpoint it tells them takes no connection. Counts its
// connections to the relay.
struct RelayedHub {
    explicit RelayedHub(const tcp::endpoint& relay)
        : key(mesh::generate_key_pair()), psk(mesh::random_secret()), at(relay) {
        mesh::ServerOptions o;
        o.key = key.clone();
        o.psk = psk.clone();
        o.relay = address();
        o.admit = [](const mesh::PublicKey&) { return true; };
        o.direct_host = "127.0.0.1";
        o.advertise = std::vector<std::string>{"127.0.0.1:9"};
        o.log = [this](std::string_view t) {
            if (t.starts_with("the relay sees this node")) {
                ++relay_sessions;
            }
        };
        server = std::move(*mesh::Server::start(std::move(o)));
        listener = std::move(*server->listen(echo_port));
    }
    ~RelayedHub() { server->close(); }
    mesh::RelayAddress address() const {
        return mesh::RelayAddress{at.address().to_string(), at.port(), "flood"};
    }
    std::shared_ptr<mesh::Client> device() const {
        mesh::ClientOptions o;
        o.key = mesh::generate_key_pair();
        o.hub = key.public_key;
        o.psk = psk.clone();
        o.relay = address();
        return std::move(*mesh::Client::create(std::move(o)));
    }

    mesh::KeyPair key;
    mesh::SecretKey psk;
    tcp::endpoint at;
    std::atomic<int> relay_sessions{0};
    std::shared_ptr<mesh::Server> server;
    mesh::Listener listener;
};

auto dial_of(mesh::Client* c) {
    return [c]() { return c->dial(echo_port, step_deadline); };
}

TEST(Floods, IdleConnectionsToTheRelayLeaveRoomForOtherAddresses) {
    const auto dir = test_folder();
    Program relay(PELKO_LINK_RELAY_BINARY, {"-listen", "127.0.0.1:0"}, dir / "relay.out",
                  lowered_limit);
    const auto listening = relay_address(relay);
    ASSERT_TRUE(listening);
    const auto at = endpoint_of(*listening);
    // The context outlives the nodes: closing them completes what the
    // steps still await there.
    asio::io_context io(1);
    RelayedHub hub(at);
    auto live = hub.device();
    run(io, [](RelayedHub* hub, mesh::Client* live, tcp::endpoint at) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, echo_streams(&hub->listener), asio::detached);
        PELKO_CO_ASSERT(co_await live->ping(step_deadline));
        PELKO_CO_ASSERT(co_await round_trip(dial_of(live)));

        // More silent clients from one address than the relay has
        // descriptors, then as many bare connections from another.
        constexpr int silent_count = 150;
        auto silent = std::make_shared<SilentClients>();
        for (int i = 0; i < silent_count; ++i) {
            asio::co_spawn(ex, silent_client(silent, "127.0.0.3", at), asio::detached);
        }
        EXPECT_TRUE(
            co_await eventually([&] { return silent->settled == silent_count; }, close_deadline));
        IdleConnections bare("127.0.0.2", at, 150);

        // The relayed device goes on answering, and a new one joins.
        for (int i = 0; i < 20; ++i) {
            PELKO_CO_ASSERT(co_await round_trip(dial_of(live)));
        }
        auto newcomer = hub->device();
        auto joined = co_await newcomer->ping(step_deadline);
        EXPECT_TRUE(joined) << "a device of another address could not reach the relay";
        if (joined) {
            EXPECT_TRUE(co_await round_trip(dial_of(newcomer.get())));
        }

        // The idle ones are closed in the end, silent clients included.
        EXPECT_GT(silent->held, 0);
        EXPECT_TRUE(
            co_await eventually([&] { return silent->closed == silent->held; }, close_deadline))
            << silent->closed << " of " << silent->held << " silent clients closed";
        EXPECT_TRUE(
            co_await eventually([&] { return bare.closed() == bare.size(); }, close_deadline))
            << bare.closed() << " of " << bare.size() << " bare connections closed";
        EXPECT_EQ(hub->relay_sessions, 1) << "the hub lost its relay connection";
        newcomer->close();
    }(&hub, live.get(), at));
    live->close();
    // One line a minute for each address it refused.
    const std::string log = relay.output();
    EXPECT_EQ(lines_with(log, "from 127.0.0.2"), 1u) << log;
    EXPECT_EQ(lines_with(log, "from 127.0.0.3"), 1u) << log;
    fs::remove_all(dir);
}

TEST(Floods, IdleConnectionsToTheDirectPortLeaveTheHubServing) {
    const auto dir = test_folder();
    Program relay(PELKO_LINK_RELAY_BINARY, {"-listen", "127.0.0.1:0"}, dir / "relay.out", 0);
    const auto listening = relay_address(relay);
    ASSERT_TRUE(listening);
    asio::io_context io(1);
    auto target =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string target_at = "127.0.0.1:" + std::to_string(target->local_endpoint().port());
    Program hub(PELKO_MESH_NODE_BINARY,
                {"hub", "-relay", *listening, "-target", target_at, "-direct", "127.0.0.1"},
                dir / "hub.out", lowered_limit);
    const auto address = hub.wait_for("address ");
    const auto direct = hub.wait_for("direct ");
    ASSERT_TRUE(address && direct);
    auto device = [&] {
        return std::move(*Device::create(PrivateKey::generate(), *address, nullptr));
    };
    auto live = device();
    run(io,
        [](std::shared_ptr<tcp::acceptor> target, Device* live, tcp::endpoint direct,
           std::function<std::shared_ptr<Device>()> device) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, echo_tcp(target), asio::detached);
            auto dial = [](Device* d) {
                return [d]() { return d->dial(echo_port, step_deadline); };
            };
            auto direct_path = [](Device* d) -> asio::awaitable<bool> {
                const auto until = Clock::now() + step_deadline;
                while (Clock::now() < until) {
                    auto p = co_await d->path(step_deadline);
                    if (p && p->kind == PathKind::Direct) {
                        co_return true;
                    }
                    co_await pause(poll_interval);
                }
                co_return false;
            };
            PELKO_CO_ASSERT(co_await live->register_once(step_deadline));
            PELKO_CO_ASSERT(co_await direct_path(live));
            PELKO_CO_ASSERT(co_await round_trip(dial(live)));

            // More bare connections to the direct port than the hub has
            // descriptors.
            IdleConnections bare("127.0.0.2", direct, 300);
            // Every stream of the live device still reaches the target, and
            // a new device joins and goes direct.
            int answered = 0;
            for (int i = 0; i < 40; ++i) {
                answered += co_await round_trip(dial(live)) ? 1 : 0;
            }
            EXPECT_EQ(answered, 40);
            auto newcomer = device();
            EXPECT_TRUE(co_await newcomer->register_once(step_deadline));
            EXPECT_TRUE(co_await direct_path(newcomer.get()));
            EXPECT_TRUE(co_await round_trip(dial(newcomer.get())));
            newcomer->close();
            EXPECT_TRUE(
                co_await eventually([&] { return bare.closed() == bare.size(); }, close_deadline))
                << bare.closed() << " of " << bare.size() << " bare connections closed";
        }(target, live.get(), endpoint_of(*direct), device));
    live->close();
    const std::string log = hub.output();
    EXPECT_EQ(lines_with(log, "from 127.0.0.2"), 1u) << log;
    fs::remove_all(dir);
}

// Clients with throwaway keys that write frames of 60,000 bytes to one key
// as fast as the relay takes them, until they are told to stop (or have
// written `most_frames` each).
struct Flood {
    std::atomic<int> sending{0};
    std::atomic<int> ended{0};
    std::atomic<bool> stop{false};
};
constexpr int most_frames = 4000;

asio::awaitable<void> flood(tcp::endpoint relay, mesh::PublicKey to, std::shared_ptr<Flood> f) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(relay, as_result);
    EXPECT_FALSE(cec);
    mesh::HandshakeOptions o;
    o.pattern = mesh::Pattern::XX;
    o.initiator = true;
    o.local = mesh::generate_key_pair();
    o.prologue = mesh::relay_prologue_bytes();
    auto secured = co_await mesh::secure(std::move(s), std::move(o), {});
    EXPECT_TRUE(secured);
    ++f->sending;
    if (secured) {
        const Bytes body(60000, 0x04);
        const Bytes frame = mesh::relay_frame(mesh::RelayFrameType::Send, to, body);
        const std::vector<std::span<const std::uint8_t>> batch(16, frame);
        const std::span<const std::span<const std::uint8_t>> all(batch);
        for (int sent = 0; sent < most_frames && !f->stop; sent += 16) {
            auto w = co_await secured->write(all);
            if (!w) {
                break;
            }
        }
    }
    ++f->ended;
}

TEST(Floods, FramesAtTheHubsKeyLeaveItOnTheRelay) {
    const auto dir = test_folder();
    Program relay(PELKO_LINK_RELAY_BINARY, {"-listen", "127.0.0.1:0"}, dir / "relay.out", 0);
    const auto listening = relay_address(relay);
    ASSERT_TRUE(listening);
    const auto at = endpoint_of(*listening);
    asio::io_context io(1);
    RelayedHub hub(at);
    auto device = hub.device();
    run(io, [](RelayedHub* hub, mesh::Client* device, tcp::endpoint at) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, echo_streams(&hub->listener), asio::detached);
        PELKO_CO_ASSERT(co_await device->ping(step_deadline));
        PELKO_CO_ASSERT(co_await round_trip(dial_of(device)));

        // Several clients with throwaway keys write to the hub's key as
        // fast as they can; the relayed device goes on answering.
        constexpr int flooders = 6;
        auto f = std::make_shared<Flood>();
        for (int i = 0; i < flooders; ++i) {
            asio::co_spawn(ex, flood(at, hub->key.public_key, f), asio::detached);
        }
        EXPECT_TRUE(co_await eventually([&] { return f->sending == flooders; }, step_deadline));
        int answered = 0;
        while (answered < 20 && co_await round_trip(dial_of(device))) {
            ++answered;
        }
        EXPECT_EQ(answered, 20);
        f->stop = true;
        EXPECT_TRUE(co_await eventually([&] { return f->ended == flooders; }, step_deadline));
        EXPECT_TRUE(co_await round_trip(dial_of(device)));
        EXPECT_TRUE(hub->server->relay_up());
        EXPECT_EQ(hub->relay_sessions, 1) << "the relay dropped the hub";
    }(&hub, device.get(), at));
    device->close();
    // The flood went past its budget, and was named once.
    const std::string log = relay.output();
    EXPECT_EQ(lines_with(log, "dropping messages from 127.0.0.1"), 1u) << log;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelko::link::tunnel
