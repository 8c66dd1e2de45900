// Mesh nodes on loopback with a real relay between them: a device reaches
// its hub relayed, then direct, with its streams moved over in order; a
// direct carrier that goes quiet is dropped and resets its streams; refused
// keys and wrong pre-shared keys get no answer; disconnecting ends a
// device's streams. A small forwarder in front of the hub's direct port
// stands for a path that can be opened and cut.

#include "mesh/node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "fixtures/steps.hpp"
#include "mesh/session_wire.hpp"
#include "relay/relay.hpp"

namespace pelko::link::mesh {

// A failure's kind reads as its text in a test's report.
void PrintTo(MeshError::Kind kind, std::ostream* os) {
    *os << display(MeshError{kind});
}

namespace {

// The kind a call failed with, or nothing when it did not fail.
template <class T>
std::optional<MeshError::Kind> failed_with(const std::expected<T, MeshError>& result) {
    return result ? std::nullopt : std::optional(result.error().kind);
}

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The most one test waits for its steps.
constexpr auto test_deadline = std::chrono::seconds(90);
// The longest wait for one condition (a carrier going silent takes 10 s).
constexpr auto condition_deadline = std::chrono::seconds(30);
constexpr auto call_limit = std::chrono::seconds(10);

// Runs the test's steps on the test's context.
void run(asio::io_context& io, asio::awaitable<void> body) {
    fixtures::run_steps(io, std::move(body), test_deadline);
}

using fixtures::pause;

// A relay on its own thread.
struct RelayHost {
    RelayHost() {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        relay = relay::Relay::start(std::move(a));
        thread = std::thread([this] { io.run(); });
    }
    ~RelayHost() {
        relay->stop();
        io.stop();
        thread.join();
    }
    RelayAddress address() const {
        return RelayAddress{"127.0.0.1", relay->local_endpoint().port(), "test"};
    }
    asio::io_context io{1};
    std::shared_ptr<relay::Relay> relay;
    std::thread thread;
};

// Stands in front of the hub's direct port: refuses, forwards, or holds
// connections without passing anything on (a cut path). A deaf path passes
// only what the hub sends, and keeps the hub's end of a connection from the
// device, so that the hub alone finds the carrier silent. A holding path
// takes new connections but passes nothing on until it forwards. With
// keep_hub_end, the hub's end of a connection stays open once the device's
// end closes, and what the hub sends is dropped: the hub never hears it go.
struct Forwarder {
    enum class Mode { Refuse, Forward, Cut, Deaf, Hold };
    Forwarder() {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
        asio::co_spawn(io, accept(this, std::move(a)), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Forwarder() {
        io.stop();
        thread.join();
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
    void set_target(const std::string& text) {
        const auto colon = text.rfind(':');
        std::lock_guard lock(mu);
        to = tcp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                           static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    }
    tcp::endpoint target() {
        std::lock_guard lock(mu);
        return to;
    }

    static asio::awaitable<void> pipe(Forwarder* f, std::shared_ptr<tcp::socket> a,
                                      std::shared_ptr<tcp::socket> b, bool to_hub) {
        std::vector<std::uint8_t> buf(65536);
        bool device_gone = false;
        for (;;) {
            auto [ec, n] = co_await a->async_read_some(asio::buffer(buf), as_result);
            if (ec) {
                break;
            }
            // A cut path passes nothing on, and says nothing.
            while (f->mode == Mode::Cut || f->mode == Mode::Hold ||
                   (to_hub && f->mode == Mode::Deaf)) {
                co_await pause(std::chrono::milliseconds(50));
            }
            if (device_gone) {
                continue;
            }
            auto [wec, w] = co_await asio::async_write(*b, asio::buffer(buf.data(), n), as_result);
            if (wec && !to_hub && f->keep_hub_end) {
                device_gone = true;
            } else if (wec) {
                break;
            }
        }
        if (to_hub && f->keep_hub_end) {
            co_return;
        }
        while (!to_hub && f->mode == Mode::Deaf) {
            co_await pause(std::chrono::milliseconds(50));
        }
        boost::system::error_code ignored;
        a->close(ignored);
        b->close(ignored);
    }

    static asio::awaitable<void> accept(Forwarder* f, tcp::acceptor a) {
        for (;;) {
            auto [ec, s] = co_await a.async_accept(as_result);
            if (ec) {
                co_return;
            }
            if (f->mode != Mode::Forward && f->mode != Mode::Hold) {
                continue;  // closed at once
            }
            ++f->taken;
            auto in = std::make_shared<tcp::socket>(std::move(s));
            auto out = std::make_shared<tcp::socket>(f->io);
            auto [cec] = co_await out->async_connect(f->target(), as_result);
            if (cec) {
                continue;
            }
            asio::co_spawn(f->io, pipe(f, in, out, true), asio::detached);
            asio::co_spawn(f->io, pipe(f, out, in, false), asio::detached);
        }
    }

    asio::io_context io{1};
    std::mutex mu;
    tcp::endpoint to;
    std::uint16_t port = 0;
    std::atomic<Mode> mode{Mode::Refuse};
    std::atomic<bool> keep_hub_end{false};
    std::atomic<int> taken{0};
    std::thread thread;
};

struct Hub {
    explicit Hub(const RelayHost& relay, std::function<bool(const PublicKey&)> admit,
                 std::optional<std::vector<std::string>> advertise = std::nullopt)
        : key(generate_key_pair()), psk(random_secret()) {
        ServerOptions o;
        o.key = key.clone();
        o.psk = psk.clone();
        o.relay = relay.address();
        o.admit = std::move(admit);
        o.direct_host = "127.0.0.1";
        o.log = [](std::string_view t) {
            std::fprintf(stderr, "hub: %.*s\n", int(t.size()), t.data());
        };
        if (advertise) {
            o.advertise = *advertise;
        }
        auto s = Server::start(std::move(o));
        EXPECT_TRUE(s.has_value());
        server = std::move(*s);
    }
    std::shared_ptr<Client> device(const RelayHost& relay, const KeyPair& k,
                                   std::optional<SecretKey> other_psk = std::nullopt) const {
        ClientOptions o;
        o.key = k.clone();
        o.hub = key.public_key;
        o.psk = other_psk ? std::move(*other_psk) : psk.clone();
        o.relay = relay.address();
        o.log = [](std::string_view t) {
            std::fprintf(stderr, "device: %.*s\n", int(t.size()), t.data());
        };
        return std::move(*Client::create(std::move(o)));
    }
    KeyPair key;
    SecretKey psk;
    std::shared_ptr<Server> server;
};

using fixtures::echo_streams;

// Waits until the device's probe shows a direct path (or a relayed one).
asio::awaitable<bool> wait_for_path(Client* c, bool direct) {
    const auto until = Clock::now() + condition_deadline;
    while (Clock::now() < until) {
        auto p = co_await c->probe(call_limit);
        if (p && p->direct.empty() != direct) {
            co_return true;
        }
        co_await pause(std::chrono::milliseconds(100));
    }
    co_return false;
}

// Waits until `done` holds, asking every 50 ms.
asio::awaitable<bool> eventually(std::function<bool()> done) {
    const auto until = Clock::now() + condition_deadline;
    while (!done()) {
        if (Clock::now() >= until) {
            co_return false;
        }
        co_await pause(std::chrono::milliseconds(50));
    }
    co_return true;
}

Bytes pattern(std::size_t n, std::size_t offset) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>((offset + i) * 131 + ((offset + i) >> 16));
    }
    return b;
}

// Reads what the echo sends back and checks it against the pattern.
asio::awaitable<std::size_t> read_back(Stream* s, std::size_t expected, bool* intact) {
    std::vector<std::uint8_t> buf(65536);
    std::size_t got = 0;
    *intact = true;
    for (;;) {
        auto n = co_await s->read_some(asio::buffer(buf));
        if (!n || *n == 0) {
            if (!n) {
                *intact = false;
            }
            break;
        }
        if (Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) != pattern(*n, got)) {
            *intact = false;
        }
        got += *n;
    }
    *intact = *intact && got == expected;
    co_return got;
}

TEST(MeshNode, ReachesTheHubRelayedThenDirect) {
    asio::io_context io(1);
    RelayHost relay;
    std::atomic<int> asked{0};
    Hub hub(relay, [&](const PublicKey&) {
        ++asked;
        return true;
    });
    auto listener = hub.server->listen(443);
    ASSERT_TRUE(listener);
    EXPECT_EQ(failed_with(hub.server->listen(443)), MeshError::Kind::PortInUse);
    const KeyPair device_key = generate_key_pair();
    auto device = hub.device(relay, device_key);
    run(io, [](Hub* hub, Client* device, Listener* l, PublicKey dk) -> asio::awaitable<void> {
        asio::co_spawn(co_await asio::this_coro::executor, echo_streams(l), asio::detached);
        auto rtt = co_await device->ping(call_limit);
        EXPECT_TRUE(rtt) << (rtt ? "" : display(rtt.error()));
        EXPECT_TRUE(co_await wait_for_path(device, true));
        auto peers = hub->server->peers();
        EXPECT_EQ(peers.size(), 1u);
        if (!peers.empty()) {
            EXPECT_EQ(peers[0].key, dk);
            EXPECT_FALSE(peers[0].direct.empty());
            EXPECT_EQ(peers[0].relay, "test");
        }
        auto s = co_await device->dial(443, call_limit);
        if (!s) {
            ADD_FAILURE() << "no stream: " << display(s.error());
            co_return;
        }
        EXPECT_EQ(s->peer(), hub->key.public_key);
        const Bytes data = pattern(100000, 0);
        EXPECT_TRUE(co_await s->write(asio::buffer(data)));
        co_await s->finish();
        bool intact = false;
        co_await read_back(&*s, data.size(), &intact);
        EXPECT_TRUE(intact);
        // Nothing listens on 444.
        auto none = co_await device->dial(444, call_limit);
        EXPECT_EQ(failed_with(none), MeshError::Kind::NoListener);
        l->close();
    }(&hub, device.get(), &*listener, device_key.public_key));
    EXPECT_GE(asked.load(), 2);  // the relayed session and the direct one
}

// Writes the pattern in chunks, opening the forwarder after the first
// megabytes, until the device's path is direct and some chunks after that.
asio::awaitable<void> write_across_handover(Stream* s, Client* c, Forwarder* f, std::size_t* sent) {
    constexpr std::size_t chunk = 256 * 1024;
    bool direct = false;
    int after = 0;
    *sent = 0;
    while (after < 32) {
        const Bytes data = pattern(chunk, *sent);
        auto w = co_await s->write(asio::buffer(data));
        if (!w) {
            break;
        }
        *sent += chunk;
        if (*sent == 16 * chunk) {
            f->mode = Forwarder::Mode::Forward;
        }
        if (direct) {
            ++after;
            continue;
        }
        auto p = co_await c->probe(call_limit);
        direct = p && !p->direct.empty();
        // Slowly while relayed: the direct attempt comes after its retry.
        co_await pause(std::chrono::milliseconds(20));
    }
    co_await s->finish();
}

// Writes until the stream fails (the path was cut under it).
asio::awaitable<void> write_until_reset(Stream* s, Forwarder* f, bool* reset) {
    constexpr std::size_t chunk = 64 * 1024;
    std::size_t sent = 0;
    const auto until = Clock::now() + condition_deadline;
    while (Clock::now() < until) {
        const Bytes data = pattern(chunk, sent);
        auto w = co_await s->write(asio::buffer(data));
        if (!w) {
            *reset = w.error().kind == MeshError::Kind::Reset;
            co_return;
        }
        sent += chunk;
        if (sent == 8 * chunk) {
            f->mode = Forwarder::Mode::Cut;
        }
        co_await pause(std::chrono::milliseconds(5));
    }
}

asio::awaitable<void> read_until_end(Stream* s, bool* failed) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await s->read_some(asio::buffer(buf));
        if (!n || *n == 0) {
            *failed = !n;
            co_return;
        }
    }
}

TEST(MeshNode, StreamsMoveFromRelayedToDirectInOrderAndBackOnACut) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io(1);
    RelayHost relay;
    Forwarder forwarder;  // refuses until the transfer runs
    Hub hub(
        relay, [](const PublicKey&) { return true; },
        std::vector<std::string>{forwarder.endpoint()});
    forwarder.set_target(hub.server->listening());
    auto listener = hub.server->listen(443);
    auto device = hub.device(relay, generate_key_pair());
    run(io, [](Hub* hub, Client* device, Listener* l, Forwarder* f) -> asio::awaitable<void> {
        asio::co_spawn(co_await asio::this_coro::executor, echo_streams(l), asio::detached);
        auto first = co_await device->probe(call_limit);
        EXPECT_TRUE(first && first->direct.empty()) << "the first path is relayed";
        auto s = co_await device->dial(443, call_limit);
        if (!s) {
            ADD_FAILURE() << "no stream on the relayed path";
            co_return;
        }
        std::size_t sent = 0;
        bool intact = false;
        std::size_t got = 0;
        auto writing = write_across_handover(&*s, device, f, &sent);
        auto reading = [](Stream* s, std::size_t* got, bool* intact) -> asio::awaitable<void> {
            *got = co_await read_back(s, 0, intact);
        }(&*s, &got, &intact);
        co_await (std::move(writing) && std::move(reading));
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(intact || got == sent) << "the bytes came back changed";
        auto now = co_await device->probe(call_limit);
        EXPECT_TRUE(now && !now->direct.empty()) << "the transfer ended direct";
        EXPECT_FALSE(hub->server->peers().at(0).direct.empty());

        // The direct path is cut under a stream: the stream is reset once the
        // carrier has been silent long enough, and the next one goes relayed.
        auto s2 = co_await device->dial(443, call_limit);
        if (!s2) {
            ADD_FAILURE() << "no stream on the direct path";
            co_return;
        }
        bool reset = false;
        bool read_failed = false;
        auto w2 = write_until_reset(&*s2, f, &reset);
        auto r2 = read_until_end(&*s2, &read_failed);
        co_await (std::move(w2) && std::move(r2));
        EXPECT_TRUE(reset);
        EXPECT_TRUE(read_failed);
        auto s3 = co_await device->dial(443, call_limit);
        if (!s3) {
            ADD_FAILURE() << "no stream after the cut: " << display(s3.error());
            co_return;
        }
        const Bytes data = pattern(100000, 0);
        EXPECT_TRUE(co_await s3->write(asio::buffer(data)));
        co_await s3->finish();
        bool ok = false;
        co_await read_back(&*s3, data.size(), &ok);
        EXPECT_TRUE(ok);
        auto relayed = co_await device->probe(call_limit);
        EXPECT_TRUE(relayed && relayed->direct.empty());
        EXPECT_TRUE(hub->server->peers().at(0).direct.empty());
        l->close();
    }(&hub, device.get(), &*listener, &forwarder));
}

// Writes `total` bytes of the pattern in pieces of every size in turn,
// short records and long, then ends the stream.
asio::awaitable<void> write_pieces(Stream* s, std::size_t total, bool* ok) {
    static constexpr std::size_t sizes[] = {1, 700, 16384, 65536, 3, 200000, 40000, 16383};
    std::size_t sent = 0;
    std::size_t i = 0;
    *ok = true;
    while (sent < total) {
        const std::size_t n = std::min(sizes[i++ % std::size(sizes)], total - sent);
        const Bytes b = pattern(n, sent);
        if (!co_await s->write(asio::buffer(b))) {
            *ok = false;
            co_return;
        }
        sent += n;
    }
    co_await s->finish();
}

TEST(MeshNode, RelayedStreamsOfEveryWriteSizeArriveIntactAndAgainInTheNextSession) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io(1);
    RelayHost relay;
    Forwarder forwarder;  // refuses: the path stays relayed
    Hub hub(
        relay, [](const PublicKey&) { return true; },
        std::vector<std::string>{forwarder.endpoint()});
    auto listener = hub.server->listen(443);
    const KeyPair key = generate_key_pair();
    auto device = hub.device(relay, key);
    run(io, [](Hub* hub, Client* device, Listener* l, PublicKey key) -> asio::awaitable<void> {
        asio::co_spawn(co_await asio::this_coro::executor, echo_streams(l), asio::detached);
        constexpr std::size_t total = 3 * 1024 * 1024;
        // The second session replaces the first on the hub, under the same
        // key: its records must open with its own keys.
        for (int session = 0; session < 2; ++session) {
            auto a = co_await device->dial(443, call_limit);
            auto b = co_await device->dial(443, call_limit);
            if (!a || !b) {
                ADD_FAILURE() << "no streams in session " << session;
                co_return;
            }
            bool wrote_a = false, wrote_b = false, intact_a = false, intact_b = false;
            std::size_t got_a = 0, got_b = 0;
            auto read = [](Stream* s, std::size_t* got, bool* intact) -> asio::awaitable<void> {
                *got = co_await read_back(s, total, intact);
            };
            auto wa = write_pieces(&*a, total, &wrote_a);
            auto wb = write_pieces(&*b, total, &wrote_b);
            auto ra = read(&*a, &got_a, &intact_a);
            auto rb = read(&*b, &got_b, &intact_b);
            co_await (std::move(wa) && std::move(wb) && std::move(ra) && std::move(rb));
            EXPECT_TRUE(wrote_a && wrote_b) << "session " << session;
            EXPECT_TRUE(intact_a) << "session " << session << ": " << got_a << " bytes";
            EXPECT_TRUE(intact_b) << "session " << session << ": " << got_b << " bytes";
            auto path = co_await device->probe(call_limit);
            EXPECT_TRUE(path && path->direct.empty()) << "the path stayed relayed";
            if (session == 0) {
                // The device hears its session end on a stream it holds.
                auto watch = co_await device->dial(443, call_limit);
                EXPECT_TRUE(watch);
                EXPECT_TRUE(hub->server->disconnect(key));
                bool failed = false;
                co_await read_until_end(&*watch, &failed);
                EXPECT_TRUE(failed);
            }
        }
        l->close();
    }(&hub, device.get(), &*listener, key.public_key));
}

TEST(MeshNode, ADirectCarrierTheHubDroppedFirstIsTriedAgain) {
    // The hub finds the direct carrier silent before the device does and
    // tells it so over the relay; the device must still come back direct
    // once the path carries again.
    asio::io_context io(1);
    RelayHost relay;
    Forwarder forwarder;
    forwarder.mode = Forwarder::Mode::Forward;
    Hub hub(
        relay, [](const PublicKey&) { return true; },
        std::vector<std::string>{forwarder.endpoint()});
    forwarder.set_target(hub.server->listening());
    auto device = hub.device(relay, generate_key_pair());
    run(io, [](Hub* hub, Client* device, Forwarder* f) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_for_path(device, true)) << "the first direct path";
        f->mode = Forwarder::Mode::Deaf;
        EXPECT_TRUE(co_await wait_for_path(device, false)) << "the hub's drop reached the device";
        EXPECT_TRUE(hub->server->peers().at(0).direct.empty());
        f->mode = Forwarder::Mode::Forward;
        EXPECT_TRUE(co_await wait_for_path(device, true)) << "direct again";
    }(&hub, device.get(), &forwarder));
}

TEST(MeshNode, StreamsSurviveTheMoveWhenTheHubHasSeveralEndpoints) {
    asio::io_context io(1);
    RelayHost relay;
    // Three ways to the one direct port: a device's handshakes through all
    // of them end before it keeps the first and closes the others.
    std::vector<std::unique_ptr<Forwarder>> ways;
    std::vector<std::string> endpoints;
    for (int i = 0; i < 3; ++i) {
        ways.push_back(std::make_unique<Forwarder>());
        ways.back()->mode = Forwarder::Mode::Forward;
        endpoints.push_back(ways.back()->endpoint());
    }
    Hub hub(
        relay, [](const PublicKey&) { return true; }, endpoints);
    for (auto& w : ways) {
        w->set_target(hub.server->listening());
    }
    auto listener = hub.server->listen(443);
    run(io, [](Hub* hub, const RelayHost* relay, Listener* l) -> asio::awaitable<void> {
        asio::co_spawn(co_await asio::this_coro::executor, echo_streams(l), asio::detached);
        // Fresh devices each talk on their first stream while their path
        // moves from the relay to a direct carrier.
        constexpr int devices = 8;
        for (int d = 0; d < devices; ++d) {
            auto device = hub->device(*relay, generate_key_pair());
            auto s = co_await device->dial(443, call_limit);
            if (!s) {
                ADD_FAILURE() << "device " << d << ": no stream";
                co_return;
            }
            std::vector<std::uint8_t> buf(1024);
            std::size_t offset = 0;
            bool direct = false;
            for (int round = 0; round < 400 && !direct; ++round) {
                const Bytes sent = pattern(buf.size(), offset);
                auto w = co_await s->write(asio::buffer(sent));
                if (!w) {
                    ADD_FAILURE() << "device " << d << ": the write failed in round " << round;
                    co_return;
                }
                std::size_t got = 0;
                while (got < sent.size()) {
                    auto n =
                        co_await s->read_some(asio::buffer(buf.data() + got, buf.size() - got));
                    if (!n || *n == 0) {
                        ADD_FAILURE() << "device " << d << ": the stream ended in round " << round;
                        co_return;
                    }
                    got += *n;
                }
                EXPECT_EQ(buf, sent);
                offset += sent.size();
                auto p = co_await device->probe(call_limit);
                direct = p && !p->direct.empty();
            }
            EXPECT_TRUE(direct) << "device " << d;
            co_await s->finish();
            device->close();
        }
        l->close();
    }(&hub, &relay, &*listener));
}

TEST(MeshNode, RefusedKeysAndWrongPresharedKeysHearNothingAndDisconnectEndsStreams) {
    asio::io_context io(1);
    RelayHost relay;
    const KeyPair refused = generate_key_pair();
    std::atomic<int> asked{0};
    Hub hub(relay, [&](const PublicKey& k) {
        ++asked;
        return k != refused.public_key;
    });
    auto listener = hub.server->listen(443);
    auto turned_away = hub.device(relay, refused);
    auto wrong_psk = hub.device(relay, generate_key_pair(), random_secret());
    const KeyPair good = generate_key_pair();
    auto device = hub.device(relay, good);
    run(io,
        [](Hub* hub, Client* turned_away, Client* wrong_psk, Client* device, Listener* l,
           PublicKey good, std::atomic<int>* asked) -> asio::awaitable<void> {
            asio::co_spawn(co_await asio::this_coro::executor, echo_streams(l), asio::detached);
            const auto short_limit = std::chrono::seconds(2);
            auto a = co_await turned_away->ping(short_limit);
            EXPECT_EQ(failed_with(a), MeshError::Kind::TimedOut);
            EXPECT_GE(asked->load(), 1);
            const int before = asked->load();
            auto b = co_await wrong_psk->ping(short_limit);
            EXPECT_EQ(failed_with(b), MeshError::Kind::TimedOut);
            EXPECT_EQ(asked->load(), before) << "a wrong pre-shared key never reaches admission";
            EXPECT_TRUE(hub->server->peers().empty() ||
                        (hub->server->peers().size() == 1 && hub->server->peers()[0].key == good));

            auto s = co_await device->dial(443, call_limit);
            if (!s) {
                ADD_FAILURE() << "no stream: " << display(s.error());
                co_return;
            }
            const int admitted = asked->load();
            EXPECT_TRUE(hub->server->disconnect(good));
            // A second call could find the device back already (it hears the
            // session end and starts anew at once): a key with no session is
            // what gives false.
            EXPECT_FALSE(hub->server->disconnect(generate_key_pair().public_key));
            bool failed = false;
            co_await read_until_end(&*s, &failed);
            EXPECT_TRUE(failed) << "a disconnected device's stream is reset";
            auto again = co_await device->dial(443, call_limit);
            EXPECT_TRUE(again);
            EXPECT_GT(asked->load(), admitted) << "the next dial is admitted anew";
            l->close();
        }(&hub, turned_away.get(), wrong_psk.get(), device.get(), &*listener, good.public_key,
                                                    &asked));
}

TEST(MeshNode, ADirectHandshakeOfADisconnectedSessionDoesNotHoldUpTheNext) {
    // The device's direct handshake is still under way when the hub
    // disconnects it. The hub ends that handshake afterwards, as a session of
    // its own, and does not hear the device drop it; the device's next
    // session, relayed, must still carry its streams at once.
    asio::io_context io(1);
    RelayHost relay;
    Forwarder forwarder;
    forwarder.mode = Forwarder::Mode::Hold;
    Hub hub(
        relay, [](const PublicKey&) { return true; },
        std::vector<std::string>{forwarder.endpoint()});
    forwarder.set_target(hub.server->listening());
    auto listener = hub.server->listen(443);
    const KeyPair k = generate_key_pair();
    auto device = hub.device(relay, k);
    run(io,
        [](Hub* hub, Client* device, Listener* l, Forwarder* f,
           PublicKey key) -> asio::awaitable<void> {
            asio::co_spawn(co_await asio::this_coro::executor, echo_streams(l), asio::detached);
            auto s = co_await device->dial(443, call_limit);
            if (!s) {
                ADD_FAILURE() << "no stream: " << display(s.error());
                co_return;
            }
            auto beginning = eventually([f] { return f->taken.load() > 0; });
            const bool began = co_await std::move(beginning);
            EXPECT_TRUE(began) << "the device began a direct handshake";
            EXPECT_TRUE(hub->server->disconnect(key));
            bool failed = false;
            co_await read_until_end(&*s, &failed);
            EXPECT_TRUE(failed) << "a disconnected device's stream is reset";
            f->keep_hub_end = true;
            f->mode = Forwarder::Mode::Forward;
            auto ending = eventually([hub, key] {
                const auto peers = hub->server->peers();
                return peers.size() == 1 && peers[0].key == key && !peers[0].direct.empty();
            });
            const bool ended = co_await std::move(ending);
            EXPECT_TRUE(ended) << "the hub ended the old direct handshake";

            auto again = co_await device->dial(443, call_limit);
            if (!again) {
                ADD_FAILURE() << "no stream in the next session: " << display(again.error());
                co_return;
            }
            const Bytes sent = pattern(100000, 0);
            auto w = co_await again->write(asio::buffer(sent));
            EXPECT_TRUE(w);
            co_await again->finish();
            bool intact = false;
            const auto got = co_await read_back(&*again, sent.size(), &intact);
            EXPECT_EQ(got, sent.size());
            EXPECT_TRUE(intact);
            l->close();
        }(&hub, device.get(), &*listener, &forwarder, k.public_key));
}

TEST(MeshNode, NoRelayMeansNoPath) {
    // A relay address where nothing listens.
    asio::io_context io(1);
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    ClientOptions o;
    o.key = generate_key_pair();
    o.hub = generate_key_pair().public_key;
    o.psk = random_secret();
    o.relay = RelayAddress{"127.0.0.1", port, "gone"};
    auto device = std::move(*Client::create(std::move(o)));
    run(io, [](Client* device) -> asio::awaitable<void> {
        auto p = co_await device->ping(std::chrono::seconds(2));
        EXPECT_FALSE(p);
        auto d = co_await device->dial(443, std::chrono::seconds(1));
        EXPECT_FALSE(d);
    }(device.get()));
    device->close();
    auto after = std::move(*Client::create(ClientOptions{generate_key_pair(),
                                                         generate_key_pair().public_key,
                                                         random_secret(),
                                                         RelayAddress{"127.0.0.1", port, "gone"},
                                                         {}}));
    after->close();
    io.restart();
    run(io, [](Client* c) -> asio::awaitable<void> {
        auto p = co_await c->ping(std::chrono::seconds(1));
        EXPECT_FALSE(p);
        EXPECT_EQ(failed_with(p), MeshError::Kind::Closed);
    }(after.get()));
}

// What a ping left behind when its client closed: its result, and the timer
// it cancels when it has one.
struct Overtaken {
    explicit Overtaken(const asio::any_io_executor& ex) : signal(ex) {}
    std::optional<std::expected<std::chrono::nanoseconds, MeshError>> result;
    asio::steady_timer signal;
};

asio::awaitable<void> ping_into(std::shared_ptr<Client> c, std::shared_ptr<Overtaken> o) {
    auto r = co_await c->ping(call_limit);
    o->result = r;
    o->signal.cancel();
}

TEST(MeshNode, ClosingAClientResumesTheOperationsItOvertakes) {
    // However a close and an operation already under way meet on the node's
    // thread (the operation waiting, or starting only after the close began),
    // the caller is resumed on its own context with Closed, and the node and
    // the caller's frame are freed.
    asio::io_context io(1);
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    constexpr int rounds = 200;
    run(io, [](std::uint16_t port) -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < rounds; ++i) {
            auto client =
                std::move(*Client::create(ClientOptions{generate_key_pair(),
                                                        generate_key_pair().public_key,
                                                        random_secret(),
                                                        RelayAddress{"127.0.0.1", port, "gone"},
                                                        {}}));
            auto overtaken = std::make_shared<Overtaken>(ex);
            overtaken->signal.expires_after(call_limit);
            // Runs here until the ping is handed to the node's thread.
            asio::co_spawn(ex, ping_into(client, overtaken), asio::detached);
            client->close();
            if (!overtaken->result) {
                co_await overtaken->signal.async_wait(as_result);
            }
            if (!overtaken->result) {
                ADD_FAILURE() << "round " << i << ": the overtaken ping never resumed its caller";
                co_return;
            }
            EXPECT_FALSE(*overtaken->result);
            if (!*overtaken->result) {
                EXPECT_EQ(overtaken->result->error().kind, MeshError::Kind::Closed);
            }
        }
    }(port));
}

// Echoes a local socket's bytes back to it until its end.
asio::awaitable<void> echo_socket(asio::local::stream_protocol::socket socket) {
    std::vector<std::uint8_t> buf(100000);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_result);
        if (ec) {
            break;
        }
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), as_result);
        if (wec) {
            break;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
}

TEST(MeshNode, CopiedSocketsCarryWritesOfEverySizeInOrder) {
    // Both ends copy to local sockets, as the link agent's forms do: reads
    // become frames and records of their own sizes, and what comes in goes
    // out in the pieces it came in. Writes around a frame's and a window's
    // size, and odd ones, must all come back whole and in order.
    using local = asio::local::stream_protocol;
    asio::io_context io(1);
    RelayHost relay;
    Hub hub(relay, [](const PublicKey&) { return true; });
    auto listener = hub.server->listen(443);
    ASSERT_TRUE(listener);
    auto device = hub.device(relay, generate_key_pair());
    run(io, [](Client* device, Listener* l) -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(co_await wait_for_path(device, true));
        auto dialled = co_await device->dial(443, call_limit);
        if (!dialled) {
            ADD_FAILURE() << "no stream: " << display(dialled.error());
            co_return;
        }
        auto accepted = co_await l->accept();
        if (!accepted) {
            ADD_FAILURE() << "the hub took no stream";
            co_return;
        }
        local::socket hub_near(ex), hub_far(ex);
        asio::local::connect_pair(hub_near, hub_far);
        asio::co_spawn(ex, copy(std::move(*accepted), std::move(hub_near)), asio::detached);
        asio::co_spawn(ex, echo_socket(std::move(hub_far)), asio::detached);
        local::socket near(ex), far(ex);
        asio::local::connect_pair(near, far);
        asio::co_spawn(ex, copy(std::move(*dialled), std::move(near)), asio::detached);

        const std::size_t sizes[] = {1,
                                     2,
                                     7,
                                     data_max - 1,
                                     data_max,
                                     data_max + 1,
                                     65536,
                                     3,
                                     2 * data_max + 5,
                                     stream_window - 1,
                                     stream_window + 1,
                                     1000003,
                                     17};
        std::size_t total = 0;
        for (const std::size_t n : sizes) {
            total += n;
        }
        auto writing = [](local::socket* far, std::span<const std::size_t> sizes,
                          std::size_t total) -> asio::awaitable<void> {
            std::size_t sent = 0;
            for (const std::size_t n : sizes) {
                const Bytes data = pattern(n, sent);
                auto [ec, w] = co_await asio::async_write(*far, asio::buffer(data), as_result);
                EXPECT_FALSE(ec) << "writing " << n << " bytes";
                sent += n;
            }
            EXPECT_EQ(sent, total);
            boost::system::error_code ignored;
            far->shutdown(local::socket::shutdown_send, ignored);
        }(&far, sizes, total);
        std::size_t got = 0;
        bool intact = true;
        auto reading = [](local::socket* far, std::size_t* got,
                          bool* intact) -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(70000);
            for (;;) {
                auto [ec, n] = co_await far->async_read_some(asio::buffer(buf), as_result);
                if (ec) {
                    break;
                }
                if (Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)) !=
                    pattern(n, *got)) {
                    *intact = false;
                }
                *got += n;
            }
        }(&far, &got, &intact);
        using namespace asio::experimental::awaitable_operators;
        co_await (std::move(writing) && std::move(reading));
        EXPECT_EQ(got, total);
        EXPECT_TRUE(intact) << "the bytes came back changed or out of order";
        l->close();
    }(device.get(), &*listener));
}

// Copies a hub's stream to a local socket whose far end reads nothing, with
// more bytes coming than the socket takes: the copy must still end and
// resume its caller when the device's node closes, both while the stream is
// open both ways and once both ways have ended with bytes still held for the
// socket, and when the hub resets the stream.
TEST(MeshNode, ACopyStuckOnItsSocketEndsWhenItsNodeClosesOrItsStreamIsReset) {
    using local = asio::local::stream_protocol;
    enum class End { NodeClosesOpen, NodeClosesEnded, HubResets };
    for (const End end : {End::NodeClosesOpen, End::NodeClosesEnded, End::HubResets}) {
        const bool ended = end == End::NodeClosesEnded;
        SCOPED_TRACE(end == End::HubResets ? "the hub resets the stream"
                     : ended               ? "the node closes, both ways ended"
                                           : "the node closes, open both ways");
        asio::io_context io(1);
        RelayHost relay;
        Hub hub(relay, [](const PublicKey&) { return true; });
        auto listener = hub.server->listen(443);
        ASSERT_TRUE(listener);
        auto device = hub.device(relay, generate_key_pair());
        run(io,
            [](Hub* hub, std::shared_ptr<Client> device, Listener* l, End end,
               bool ended) -> asio::awaitable<void> {
                const auto ex = co_await asio::this_coro::executor;
                auto dialled = co_await device->dial(443, call_limit);
                if (!dialled) {
                    ADD_FAILURE() << "no stream: " << display(dialled.error());
                    co_return;
                }
                auto accepted = co_await l->accept();
                if (!accepted) {
                    ADD_FAILURE() << "the hub took no stream";
                    co_return;
                }
                local::socket near(ex);
                local::socket far(ex);
                asio::local::connect_pair(near, far);
                near.set_option(asio::socket_base::send_buffer_size(4096));
                auto copied = std::make_shared<bool>(false);
                asio::co_spawn(
                    ex,
                    [](Stream s, local::socket socket,
                       std::shared_ptr<bool> copied) -> asio::awaitable<void> {
                        co_await copy(std::move(s), std::move(socket));
                        *copied = true;
                    }(std::move(*dialled), std::move(near), copied),
                    asio::detached);
                // Within the stream's window, so that the hub's writing ends.
                const Bytes data = pattern(200 * 1024, 0);
                EXPECT_TRUE(co_await accepted->write(asio::buffer(data)));
                boost::system::error_code ec;
                EXPECT_TRUE(co_await eventually([&far] {
                    boost::system::error_code e;
                    return far.available(e) > 0;
                }));
                if (ended) {
                    co_await accepted->finish();
                    far.shutdown(local::socket::shutdown_send, ec);
                    auto heard_the_end = [hub] {
                        auto peers = hub->server->peers();
                        return peers.size() == 1 && peers[0].streams == 0;
                    };
                    EXPECT_TRUE(co_await eventually(std::move(heard_the_end)))
                        << "the hub heard the device's end";
                }
                EXPECT_FALSE(*copied) << "the copy still has bytes for its socket";
                // The checks below capture a plain pointer: GCC 12 may destroy
                // a lambda built inside a co_await twice, which a captured
                // shared_ptr does not survive.
                const bool* done = copied.get();
                if (end == End::HubResets) {
                    accepted->close();
                    auto copy_ended = [done] { return *done; };
                    EXPECT_TRUE(co_await eventually(std::move(copy_ended)))
                        << "the copy did not end when its stream was reset";
                    l->close();
                    co_return;
                }
                std::thread closing([device] { device->close(); });
                auto copy_ended = [done] { return *done; };
                const bool resumed = co_await eventually(std::move(copy_ended));
                EXPECT_TRUE(resumed) << "the copy did not end when its node closed";
                if (resumed) {
                    closing.join();
                } else {
                    closing.detach();
                }
                l->close();
            }(&hub, device, &*listener, end, ended));
    }
}

}  // namespace
}  // namespace pelko::link::mesh
