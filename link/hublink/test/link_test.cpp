// The hub link on a real relay with real mesh devices: streams handed to a
// socket behind the header or bare to a loopback port, admission, the
// stream limits, revocation, notices, the enrolment exchange, the sweep and
// closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "fixtures/relay_host.hpp"
#include "hublink/hublink.hpp"

namespace pelko::link::hublink {
namespace {

using fixtures::RelayHost;

using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Puts the error code first in the awaited tuple instead of throwing it, so loops can end on a
// closed socket with a plain check.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Bounds the whole coroutine of a test. Nine waits that each use up `call_limit` already fill it:
// 9 times 10 seconds is 90.
constexpr auto test_limit = std::chrono::seconds(90);
constexpr auto call_limit = std::chrono::seconds(10);
// How long a key the hub does not admit is given to be let in anyway.
constexpr auto refused_limit = std::chrono::seconds(2);
constexpr auto day = std::chrono::hours(24);

// A fatal check inside a coroutine, where ASSERT_* cannot return.
#define CO_ASSERT(condition)                        \
    do {                                            \
        if (!(condition)) {                         \
            ADD_FAILURE() << "failed: " #condition; \
            co_return;                              \
        }                                           \
    } while (false)

// Runs a test's coroutine on the calling thread. The completion handler stops `io`, because accept
// loops and open connections would otherwise keep `run_for` busy until the limit. An exception
// from the body is carried out of the handler and thrown again here, where the test framework sees
// it.
void run(asio::io_context& io, asio::awaitable<void> body) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    io.run_for(test_limit);
    ASSERT_TRUE(done) << "the test's steps did not end in time";
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Suspends the coroutine and not the thread, so the link, the devices and the echo servers on the
// same io_context go on meanwhile. The result of the wait is dropped.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_result);
}

// Waits, looking every few milliseconds, until the condition holds; false
// when it did not within the limit.
asio::awaitable<bool> eventually(std::function<bool()> condition,
                                 SteadyClock::duration limit = call_limit) {
    const auto deadline = SteadyClock::now() + limit;
    // The condition is looked at before the clock, so one that already holds succeeds without a
    // pause, and one that came true during the last pause still counts after the deadline.
    while (!condition()) {
        if (SteadyClock::now() >= deadline) {
            co_return false;
        }
        co_await pause(5ms);
    }
    co_return true;
}

// What the hub's side sees: the first bytes of every connection, which it
// then echoes; the connections it holds open.
struct HubSide {
    // Guards `firsts` and `open`. The two settings between them are read without the lock, so they
    // have to be set before serving starts.
    std::mutex mu;
    std::vector<std::string> firsts;
    // With 0 nothing is read ahead, and a connection then adds an empty string to `firsts`; the
    // size of `firsts` still counts connections.
    std::size_t first_size = 0;
    // Set when the first bytes are the client's own and it expects them back. It stays false
    // behind the header, which the client did not send and must not see in its echo.
    bool echo_first = false;
    int open = 0;
};

// Serves one connection: reads `first_size` bytes, records them, then returns whatever follows
// until the peer closes or an operation fails. It is a template so that Unix and TCP sockets share
// it.
template <class Socket>
asio::awaitable<void> echo(Socket socket, std::shared_ptr<HubSide> side) {
    std::string first(side->first_size, '\0');
    if (!first.empty()) {
        // `async_read` completes only with the full `first_size` bytes, so a connection that ends
        // earlier leaves no entry in `firsts`.
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(first), as_result);
        if (ec) {
            co_return;
        }
    }
    {
        // The lock lives in its own block and is released before the next `co_await`. Held across
        // a suspension, it could block another coroutine on the same thread for good.
        std::lock_guard lock(side->mu);
        side->firsts.push_back(first);
        ++side->open;
    }
    if (side->echo_first) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(first), as_result);
        if (ec) {
            co_return;
        }
    }
    std::array<char, 4096> buf{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_result);
        // The peer's orderly close arrives here as an error code too, so this is the normal way
        // out of the loop.
        if (ec) {
            break;
        }
        // Writes just the `n` bytes that were read, and completes when all of them are out, so the
        // buffer can be reused for the next read.
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), as_result);
        if (wec) {
            break;
        }
    }
    std::lock_guard lock(side->mu);
    --side->open;
}

// Accepts until the acceptor reports an error, which `stop_serving` causes by closing it. The
// shared pointer in the coroutine's frame keeps the acceptor alive while an accept is pending.
template <class Acceptor>
asio::awaitable<void> serve(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<HubSide> side) {
    for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(as_result);
        if (ec) {
            co_return;
        }
        // Connections run on their own, so one that is held open does not keep the next from being
        // accepted; the limit tests hold many at once.
        asio::co_spawn(acceptor->get_executor(), echo(std::move(s), side), asio::detached);
    }
}

// Collects the link's log lines. The fixture and the log callback share it, hence the lock around
// `lines`.
struct Logged {
    std::mutex mu;
    std::vector<std::string> lines;
    // Compares whole lines, so the level, the message and all attributes in their order have to
    // match; part of a line is not enough.
    bool has(const std::string& line) {
        std::lock_guard lock(mu);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

class HubLink : public ::testing::Test {
  public:
    // Order matters here: the state folder must be open before the stores that live in it, and
    // `now_` must hold a time before the device store gets a clock that reads it.
    void SetUp() override {
        char pattern[] = "/tmp/hublink-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        auto dir = statedir::open(base_ + "/state");
        ASSERT_TRUE(dir) << dir.error().text;
        // The folder moves into the fixture first, so the stores are opened on the object that
        // stays for the whole test and not on a local.
        dir_.emplace(std::move(*dir));
        // Kept as a raw tick count so that it fits an atomic. It starts at the real time and from
        // then on moves only through `advance`, which lets tests compare expiry times exactly.
        now_ = std::chrono::system_clock::now().time_since_epoch().count();
        auto store = devices::Store::open(*dir_, clock());
        ASSERT_TRUE(store);
        devices_ = std::move(*store);
        auto invites = invites::Store::open(*dir_);
        ASSERT_TRUE(invites);
        invites_ = std::move(*invites);
        std::filesystem::create_directory(base_ + "/hub");
        // Set explicitly because the mode that `create_directory` leaves depends on the process's
        // umask.
        std::filesystem::permissions(base_ + "/hub", std::filesystem::perms::owner_all);
        identity_.key = tunnel::PrivateKey::generate();
        identity_.psk = tunnel::PresharedKey::generate();
        identity_.relay = *tunnel::own_relay(relay_.text());
    }
    void TearDown() override {
        // The collected log goes to the error output only for a failed test, where it helps to
        // tell what the link did.
        if (HasFailure()) {
            std::lock_guard lock(logged_->mu);
            for (const auto& line : logged_->lines) {
                std::cerr << "logged: " << line << "\n";
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // The returned function reads `now_` at each call, so the stores and the link see an `advance`
    // at once. It captures the fixture, which therefore has to outlive whatever holds the clock.
    Clock clock() {
        return [this] { return Time(Time::duration(now_.load())); };
    }
    Time now() const { return Time(Time::duration(now_.load())); }
    // The parameter has the system clock's own unit, so a coarser value such as `151 * day` is
    // converted to its ticks before they are added.
    void advance(std::chrono::system_clock::duration d) { now_ += d.count(); }

    // Builds the settings for one link. The identity is cloned, so a test can start several links
    // with the same hub keys, as the first test does. The two stores are passed as plain pointers
    // and remain the fixture's.
    Settings settings(std::string target) {
        Settings s;
        s.identity = identity_.clone();
        s.target = std::move(target);
        s.devices = devices_.get();
        s.invites = invites_.get();
        s.now = clock();
        // Zero unless a test changes `sweep_`, which it has to do before it asks for the settings.
        s.sweep_interval = sweep_;
        s.direct_host = "127.0.0.1";
        // Captures the shared log and not the fixture, so the callback keeps valid what it writes
        // to by itself.
        s.log = [logged = logged_](Level level, std::string_view message,
                                   std::vector<Attribute> attributes) {
            std::string line = level == Level::Info      ? "info "
                               : level == Level::Warning ? "warning "
                                                         : "error ";
            line += message;
            // Attributes are appended in the order given, as " name=value". A warning "m" with the
            // attribute `name` of value "first" becomes "warning m name=first", the form the tests
            // look up with `has`.
            for (const auto& a : attributes) {
                line += " " + std::string(a.name) + "=" + a.value;
            }
            std::lock_guard lock(logged->mu);
            logged->lines.push_back(line);
        };
        return s;
    }

    // A hub's socket in a private folder and a loopback port, each echoing.
    std::string socket_path() const { return base_ + "/hub/link.sock"; }
    // Binding the acceptor creates the socket file, so its permissions can be narrowed to the
    // owner only after the acceptor exists.
    void serve_socket(asio::io_context& io, std::shared_ptr<HubSide> side) {
        auto a = std::make_shared<unix_socket::acceptor>(io, unix_socket::endpoint(socket_path()));
        std::filesystem::permissions(socket_path(), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
        // The two kinds of acceptor have different types; wrapping the close in a function lets
        // one list hold both.
        acceptors_.push_back([a] { a->close(); });
        asio::co_spawn(io, serve(a, side), asio::detached);
    }
    // Binds to port 0 and reads back the port the system chose, so the result can be used directly
    // as a link's target.
    std::string serve_loopback(asio::io_context& io, std::shared_ptr<HubSide> side) {
        auto a = std::make_shared<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptors_.push_back([a] { a->close(); });
        asio::co_spawn(io, serve(a, side), asio::detached);
        return "127.0.0.1:" + std::to_string(a->local_endpoint().port());
    }
    // Closing fails the pending accepts and so ends the `serve` loops. Connections already
    // accepted are not touched.
    void stop_serving() {
        for (auto& close : acceptors_) {
            close();
        }
    }

    // Enters a key as a device permitted at the fixture's time, from which its renewal and expiry
    // count. Gives back the device as the store returned it, which the first test needs for the
    // address. After a failure, which is recorded, it gives the device as it was passed in.
    devices::Device permit(const tunnel::PrivateKey& key, std::string name) {
        devices::Device d;
        d.key = key.public_key();
        d.name = std::move(name);
        d.permitted = now();
        auto p = devices_->permit(d);
        EXPECT_TRUE(p) << (p ? "" : p.error().text());
        return p ? *p : d;
    }

    RelayHost relay_;
    std::string base_;
    std::optional<statedir::Dir> dir_;
    std::atomic<Time::rep> now_{0};
    std::unique_ptr<devices::Store> devices_;
    std::unique_ptr<invites::Store> invites_;
    identity::Hub identity_;
    std::chrono::steady_clock::duration sweep_{};
    std::shared_ptr<Logged> logged_ = std::make_shared<Logged>();
    std::vector<std::function<void()>> acceptors_;
};

// Starts a link within 30 seconds. A failure is recorded here and comes back as a null pointer, so
// the callers only have to test for null and leave.
asio::awaitable<std::shared_ptr<Link>> started(Settings s) {
    auto ex = co_await asio::this_coro::executor;
    auto starting = Link::start(ex, std::move(s), SteadyClock::now() + 30s);
    auto link = co_await std::move(starting);
    if (!link) {
        ADD_FAILURE() << link.error().text;
        co_return nullptr;
    }
    co_return *link;
}

// Each call creates a new device, even for a key used before. Creating it tests nothing about
// admission; that shows when it registers or dials.
std::shared_ptr<tunnel::Device> device_of(const tunnel::PrivateKey& key,
                                          const tunnel::Address& hub) {
    auto d = tunnel::Device::create(key, hub.reveal(), {});
    EXPECT_TRUE(d);
    return d ? *d : nullptr;
}

// A stream to the port; an empty stream when the dial failed.
asio::awaitable<mesh::Stream> dial(std::shared_ptr<tunnel::Device> device, std::uint16_t port,
                                   SteadyClock::duration limit = call_limit) {
    // A failed dial is not recorded as a test failure, because several tests expect to be refused.
    // Where a stream is needed, the caller has to check for it.
    auto s = co_await device->dial(port, limit);
    co_return s ? *s : mesh::Stream();
}

// The text is a parameter by value and so lives in the coroutine's frame; the buffer points into
// it until the write has ended.
asio::awaitable<bool> send(mesh::Stream s, std::string text) {
    const auto bytes = asio::buffer(text);
    auto w = co_await s.write(bytes);
    co_return w.has_value();
}

// Everything up to and including the line feed, or up to the stream's end;
// what came when the stream failed.
asio::awaitable<std::string> read_line(mesh::Stream s) {
    std::string got;
    if (!s) {
        co_return got;
    }
    std::array<std::uint8_t, 512> buf{};
    // Reads come in pieces of up to 512 bytes and are appended whole, so bytes that arrive
    // together with the line feed are part of the result. The callers compare the full text, and
    // anything extra makes them fail.
    while (got.find('\n') == std::string::npos) {
        const auto into = asio::buffer(buf);
        auto n = co_await s.read_some(into);
        if (!n || *n == 0) {
            break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
}

// Whether the stream ends (or fails) without giving a byte; a dial that
// failed counts too.
asio::awaitable<bool> ends_silently(mesh::Stream s) {
    if (!s) {
        co_return true;
    }
    std::array<std::uint8_t, 16> buf{};
    const auto into = asio::buffer(buf);
    // One read settles it: a single byte already makes the answer false. The read has no limit of
    // its own, so a stream that stays open and silent ends in the limit of `run`.
    auto n = co_await s.read_some(into);
    co_return !n || *n == 0;
}

// Sends a line and reads the echo: the stream reached the hub's side.
asio::awaitable<bool> echoed(mesh::Stream s, std::string line) {
    if (!s || !co_await send(s, line)) {
        co_return false;
    }
    // The line has to end with a line feed, or `read_line` keeps waiting for one. Comparing the
    // whole text also catches a stray byte in front of the echo.
    auto back = co_await read_line(s);
    co_return back == line;
}

// Runs the same device against both kinds of target, one link after the other, and then looks at
// what each server received first.
TEST_F(HubLink, HandsStreamsToTheSocketBehindTheHeaderAndBareToALoopbackPort) {
    asio::io_context io(1);
    auto socket_side = std::make_shared<HubSide>();
    // The server takes exactly one header off the stream and echoes the rest. A header of another
    // length would shift the echo and fail the "named" round.
    socket_side->first_size = header_size;
    serve_socket(io, socket_side);
    auto loopback_side = std::make_shared<HubSide>();
    // Five bytes are "bare\n": four letters and the line feed. With no header in front they are
    // the client's own, so the server has to send them back for the echo to be complete.
    loopback_side->first_size = 5;
    loopback_side->echo_first = true;
    const std::string loopback = serve_loopback(io, loopback_side);
    const auto key = tunnel::PrivateKey::generate();
    const auto device = permit(key, "laptop");

    // The coroutine takes what it uses as parameters, which are copied into its frame. Captures
    // would stay in the closure object, and the coroutine would depend on that object's lifetime.
    run(io,
        [](HubLink* t, std::string loopback, const tunnel::PrivateKey* key, devices::Device device,
           std::shared_ptr<HubSide> socket_side,
           std::shared_ptr<HubSide> loopback_side) -> asio::awaitable<void> {
            // Each round closes its device and its link before the next begins, so the two links
            // do not exist side by side.
            for (std::string target : {t->socket_path(), loopback}) {
                auto starting = started(t->settings(target));
                auto link = co_await std::move(starting);
                if (!link) {
                    co_return;
                }
                auto d = device_of(*key, link->address());
                auto s = co_await dial(d, 443);
                {
                    auto awaited = echoed(s, target == loopback ? "bare\n" : "named\n");
                    EXPECT_TRUE(co_await std::move(awaited));
                }
                // The echo proved that the stream reached the server, so it must be counted by now
                // and needs no polling.
                EXPECT_EQ(link->streams_of(key->public_key()), 1);
                s.close();
                {
                    // The link learns of the device's close over the network, so the count is
                    // polled until it drops.
                    auto awaited =
                        eventually([&] { return link->streams_of(key->public_key()) == 0; });
                    EXPECT_TRUE(co_await std::move(awaited));
                }
                d->close();
                co_await link->close();
            }
            {
                std::lock_guard lock(socket_side->mu);
                EXPECT_EQ(socket_side->firsts.size(), 1u);
                // `EXPECT_EQ` does not stop the coroutine, so this return protects the index that
                // follows.
                if (socket_side->firsts.size() != 1) {
                    co_return;
                }
                const std::string& h = socket_side->firsts[0];
                // The length is given because the bytes include a zero, where building a string
                // from the literal alone would stop.
                const std::string fixed(
                    "\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x21\x00\x24", 16);
                EXPECT_EQ(h.substr(0, 16), fixed);
                // Bytes 16 to 31 must be the address that `permit` returned for this device. This
                // is how the server behind the socket learns who is calling.
                EXPECT_EQ(h.substr(16, 16),
                          std::string(device.address.begin(), device.address.end()));
                EXPECT_EQ(h.substr(32, 16), std::string(16, '\0'));
                // The last two bytes checked are the dialled port, high byte first: 0x01 times 256
                // plus 0xbb (187) is 443. Bytes 48 and 49 are not compared.
                EXPECT_EQ(h.substr(50, 2), std::string("\x01\xbb", 2));
            }
            std::lock_guard lock(loopback_side->mu);
            EXPECT_EQ(loopback_side->firsts.size(), 1u);
            if (loopback_side->firsts.size() != 1) {
                co_return;
            }
            EXPECT_EQ(loopback_side->firsts[0], "bare\n");
            t->stop_serving();
        }(this, loopback, &key, device, socket_side, loopback_side));
}

// Tries two keys that are not devices: one the hub has never seen and one that belongs to an open
// invite. The first fails at registration, the second gets a tunnel but no service on the hub's
// port or the notice port.
TEST_F(HubLink, LetsInOnlyPermittedDevicesAndOpenInvites) {
    asio::io_context io(1);
    auto side = std::make_shared<HubSide>();
    const std::string loopback = serve_loopback(io, side);
    run(io,
        [](HubLink* t, std::string loopback,
           std::shared_ptr<HubSide> side) -> asio::awaitable<void> {
            auto starting = started(t->settings(loopback));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            // A key the hub does not know gets no tunnel at all.
            auto stranger = device_of(tunnel::PrivateKey::generate(), link->address());
            // Asks for the registration itself and not for a stream, so a false result means that
            // the key was turned away before any port mattered.
            auto reached = co_await stranger->register_once(refused_limit);
            EXPECT_FALSE(reached);
            stranger->close();

            // An invite's temporary key gets in, but its streams to 443 are
            // counted and closed without reaching the hub.
            auto made =
                t->invites_->make(link->address(), "tablet", t->now(), invites::system_random);
            EXPECT_TRUE(made);
            const auto temporary = made->invite.temporary_key();
            auto invited = device_of(temporary, link->address());
            // The hub may close it before the dial completes.
            auto s = co_await dial(invited, 443);
            // Either a dial that fails or a stream that ends without a byte is accepted, since the
            // refusal can arrive before or after the dial completes.
            if (s) {
                auto awaited = ends_silently(s);
                EXPECT_TRUE(co_await std::move(awaited));
            }
            {
                // The refused stream must not stay on the key's count, or such attempts would
                // slowly use up its limit.
                auto awaited =
                    eventually([&] { return link->streams_of(temporary.public_key()) == 0; });
                EXPECT_TRUE(co_await std::move(awaited));
            }
            {
                // The server records a connection even when it sends nothing, as `first_size` is 0
                // here. An empty list therefore means that no connection was handed on.
                std::lock_guard lock(side->mu);
                EXPECT_TRUE(side->firsts.empty());
            }
            // Nor does it get a notice.
            auto notice = co_await dial(invited, invites::notice_port);
            {
                auto awaited = ends_silently(notice);
                EXPECT_TRUE(co_await std::move(awaited));
            }
            invited->close();
            co_await link->close();
            t->stop_serving();
        }(this, loopback, side));
}

// Fills one device up to its limit, sees the next stream refused, and then frees one place to show
// that the limit counts open streams and not all streams ever made.
TEST_F(HubLink, HoldsAtMost128StreamsOfADevice) {
    asio::io_context io(1);
    auto side = std::make_shared<HubSide>();
    const std::string loopback = serve_loopback(io, side);
    const auto key = tunnel::PrivateKey::generate();
    permit(key, "busy");
    run(io,
        [](HubLink* t, std::string loopback,
           const tunnel::PrivateKey* key) -> asio::awaitable<void> {
            auto starting = started(t->settings(loopback));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            auto d = device_of(*key, link->address());
            std::vector<mesh::Stream> held;
            for (std::size_t i = 0; i < device_stream_limit; ++i) {
                auto s = co_await dial(d, 443);
                {
                    // Waiting for the echo means that each stream is established and counted
                    // before the next dial.
                    auto awaited = echoed(s, "held\n");
                    EXPECT_TRUE(co_await std::move(awaited)) << i;
                }
                // Keeping the stream in the vector holds it open; the count depends on that.
                held.push_back(s);
            }
            // The loop above uses the constant and this line the number, so a change to
            // `device_stream_limit` fails here instead of passing unseen.
            EXPECT_EQ(link->streams_of(key->public_key()), 128);
            auto refused = co_await dial(d, 443);
            {
                auto awaited = ends_silently(refused);
                EXPECT_TRUE(co_await std::move(awaited));
            }
            EXPECT_TRUE(
                t->logged_->has("warning a stream was refused: the hub link has stopped or a "
                                "stream limit is reached "
                                "device=" +
                                key->public_key().fingerprint()));

            // One closed stream brings the count from 128 to 127, and the dial after it has to
            // succeed again.
            held.front().close();
            {
                auto awaited =
                    eventually([&] { return link->streams_of(key->public_key()) == 127; });
                EXPECT_TRUE(co_await std::move(awaited));
            }
            auto again = co_await dial(d, 443);
            {
                auto awaited = echoed(again, "again\n");
                EXPECT_TRUE(co_await std::move(awaited));
            }
            d->close();
            co_await link->close();
            t->stop_serving();
        }(this, loopback, &key));
}

TEST_F(HubLink, HoldsAtMost1024StreamsInAll) {
    asio::io_context io(1);
    auto side = std::make_shared<HubSide>();
    const std::string loopback = serve_loopback(io, side);
    // 1024 streams over nine devices, the last two below their own limit.
    const std::vector<std::size_t> held_by{128, 128, 128, 128, 128, 128, 128, 127, 1};
    std::vector<tunnel::PrivateKey> keys;
    for (std::size_t i = 0; i < held_by.size(); ++i) {
        keys.push_back(tunnel::PrivateKey::generate());
        permit(keys.back(), "device-" + std::to_string(i));
    }
    run(io,
        [](HubLink* t, std::string loopback, const std::vector<tunnel::PrivateKey>* keys,
           std::vector<std::size_t> held_by) -> asio::awaitable<void> {
            auto starting = started(t->settings(loopback));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            // Adds up the counts of all nine keys at the moment of the call; it is used both as a
            // condition and in the failure texts.
            auto total = [&] {
                int n = 0;
                for (const auto& k : *keys) {
                    n += link->streams_of(k.public_key());
                }
                return n;
            };
            std::vector<std::shared_ptr<tunnel::Device>> devices;
            std::vector<std::vector<mesh::Stream>> held(keys->size());
            for (std::size_t d = 0; d < keys->size(); ++d) {
                devices.push_back(device_of((*keys)[d], link->address()));
                for (std::size_t i = 0; i < held_by[d]; ++i) {
                    auto s = co_await dial(devices[d], 443);
                    // A missing stream would make every count below wrong, so the test ends here
                    // instead of reporting failures that follow from it.
                    CO_ASSERT(s);
                    held[d].push_back(s);
                }
            }
            {
                // No echo is awaited in the loop above, so the link may still be catching up with
                // the last dials and the sum is polled.
                auto awaited = eventually([&] { return total() == 1024; });
                EXPECT_TRUE(co_await std::move(awaited)) << total();
            }
            // Whichever device asks, below its own limit or not, is refused.
            for (std::size_t d : {std::size_t{7}, std::size_t{8}}) {
                auto refused = co_await dial(devices[d], 443);
                {
                    auto awaited = ends_silently(refused);
                    EXPECT_TRUE(co_await std::move(awaited)) << d;
                }
                EXPECT_TRUE(
                    t->logged_->has("warning a stream was refused: the hub link has stopped or a "
                                    "stream limit is reached device=" +
                                    (*keys)[d].public_key().fingerprint()))
                    << d;
            }
            // The refused attempt has left no trace in the count: the last device still has its
            // one stream.
            EXPECT_EQ(link->streams_of((*keys)[8].public_key()), 1);

            // A stream of another device ends: the last device gets one more.
            held[0].front().close();
            {
                auto awaited = eventually([&] { return total() == 1023; });
                EXPECT_TRUE(co_await std::move(awaited)) << total();
            }
            auto again = co_await dial(devices[8], 443);
            {
                auto awaited = echoed(again, "again\n");
                EXPECT_TRUE(co_await std::move(awaited));
            }
            // One from before and one just opened; the sum is back at 1024.
            EXPECT_EQ(link->streams_of((*keys)[8].public_key()), 2);
            for (auto& d : devices) {
                d->close();
            }
            co_await link->close();
            t->stop_serving();
        }(this, loopback, &keys, held_by));
}

TEST_F(HubLink, RevokingByTheNextKeyClosesTheStreamsOfBothKeys) {
    asio::io_context io(1);
    auto side = std::make_shared<HubSide>();
    const std::string loopback = serve_loopback(io, side);
    const auto key = tunnel::PrivateKey::generate();
    const auto next = tunnel::PrivateKey::generate();
    permit(key, "old laptop");
    // A next key is accepted only once renewal is due. The renewal test shows that a request on
    // the first day is refused and that one after 151 days is taken.
    advance(151 * day);
    // From here the store knows two keys for the same device, the one in use and the next one.
    ASSERT_TRUE(devices_->renew(key.public_key(), next.public_key()));
    run(io,
        [](HubLink* t, std::string loopback, const tunnel::PrivateKey* key,
           const tunnel::PrivateKey* next) -> asio::awaitable<void> {
            auto starting = started(t->settings(loopback));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            auto current = device_of(*key, link->address());
            auto renewing = device_of(*next, link->address());
            std::vector<mesh::Stream> streams;
            // Two streams come in under the current key and one under the next, so a revocation
            // that saw only one of the keys would report 2 or 1 and not 3.
            for (auto d : {current, current, renewing}) {
                auto s = co_await dial(d, 443);
                {
                    auto awaited = echoed(s, "up\n");
                    EXPECT_TRUE(co_await std::move(awaited));
                }
                streams.push_back(s);
            }
            // The device is named by its next key, yet all three streams must be counted and
            // closed.
            auto revoked = link->revoke(next->public_key());
            CO_ASSERT(revoked);
            EXPECT_EQ(*revoked, 3);
            for (auto& s : streams) {
                {
                    auto awaited = ends_silently(s);
                    EXPECT_TRUE(co_await std::move(awaited));
                }
            }
            // The log names the device by its current key, although the call was made with the
            // next one.
            EXPECT_TRUE(t->logged_->has(
                "info a device was revoked device=" + key->public_key().fingerprint() +
                " name=old laptop streams=3"));
            // Neither key is let in again.
            {
                // Waits until the link has no mesh path left, so neither key is still connected.
                auto awaited = eventually([&] { return link->paths().empty(); });
                EXPECT_TRUE(co_await std::move(awaited));
            }
            // Asking again with the other key must fail: the first call removed the whole device
            // and not just the key it was given.
            auto unknown = link->revoke(key->public_key());
            CO_ASSERT(!(unknown));
            EXPECT_EQ(unknown.error().refusal()->code, "device_unknown");
            current->close();
            renewing->close();
            co_await link->close();
            t->stop_serving();
        }(this, loopback, &key, &next));
}

TEST_F(HubLink, NoticesCarryTheAnnouncedAddress) {
    asio::io_context io(1);
    const auto key = tunnel::PrivateKey::generate();
    permit(key, "phone");
    run(io, [](HubLink* t, const tunnel::PrivateKey* key) -> asio::awaitable<void> {
        // No server is started for this target. Notices are answered by the link itself, so the
        // test needs no hub behind it.
        auto starting = started(t->settings("127.0.0.1:9"));
        auto link = co_await std::move(starting);
        if (!link) {
            co_return;
        }
        auto d = device_of(*key, link->address());
        // With nothing announced the notice is an empty object, still ended by a line feed.
        auto before = co_await dial(d, invites::notice_port);
        {
            auto awaited = read_line(before);
            EXPECT_EQ(co_await std::move(awaited), "{}\n");
        }
        before.close();
        const auto next = link->announce(*tunnel::own_relay("next.example"));
        // The announced address names another relay but must still count as the same hub as the
        // current one.
        EXPECT_TRUE(tunnel::Address::same_hub(next.reveal(), link->address().reveal()));
        // Dials again for the second notice, since the first stream was closed after its one line.
        auto after = co_await dial(d, invites::notice_port);
        {
            auto awaited = read_line(after);
            EXPECT_EQ(co_await std::move(awaited), "{\"nextHub\":\"" + next.reveal() + "\"}\n");
        }
        after.close();
        d->close();
        co_await link->close();
        // A second close returns at once.
        co_await link->close();
    }(this, &key));
}

// The names of the devices a move to the announced address would leave
// behind, in order.
std::vector<std::string> not_told(const Link& link) {
    // Copies the names and sorts them, so the tests can compare with a fixed list whatever order
    // the link returns.
    std::vector<std::string> names;
    for (const auto& d : link.not_told()) {
        names.push_back(d.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A device has the announced address once it read a notice that carried
// it: a notice read before the announcement, or one of an address
// announced before, does not count; an expired device is not waited for.
TEST_F(HubLink, ListsThePermittedDevicesThatHaveNotReadTheAnnouncedAddress) {
    asio::io_context io(1);
    const auto phone = tunnel::PrivateKey::generate();
    const auto laptop = tunnel::PrivateKey::generate();
    permit(phone, "phone");
    permit(laptop, "laptop");
    devices::Device gone;
    gone.key = tunnel::PrivateKey::generate().public_key();
    gone.name = "gone";
    // Puts the start one day further back than a key lives, so the device expired a day ago on the
    // fixture's clock. The store is called directly because the `permit` helper would set the
    // current time.
    gone.permitted = now() - devices::key_life - day;
    ASSERT_TRUE(devices_->permit(gone));
    run(io,
        [](HubLink* t, const tunnel::PrivateKey* phone,
           const tunnel::PrivateKey* laptop) -> asio::awaitable<void> {
            auto starting = started(t->settings("127.0.0.1:9"));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            auto p = device_of(*phone, link->address());
            auto l = device_of(*laptop, link->address());
            // Reads one notice as a device does, and closes the stream.
            auto read_notice =
                [](std::shared_ptr<tunnel::Device> d) -> asio::awaitable<std::string> {
                // The lambda captures nothing and gets the device by value, so the coroutine
                // relies on nothing but its own frame.
                auto s = co_await dial(d, invites::notice_port);
                auto line = co_await read_line(s);
                s.close();
                co_return line;
            };
            // Without an announcement there is nothing to be told, so the list is empty although
            // two devices are permitted.
            EXPECT_TRUE(not_told(*link).empty());
            {
                // The laptop reads its notice too early. That it is listed once the address is
                // announced, a few lines on, shows that this reading does not count.
                auto awaited = read_notice(l);
                EXPECT_EQ(co_await std::move(awaited), "{}\n");
            }
            const std::vector<std::string> both{"laptop", "phone"};
            const auto first = link->announce(*tunnel::own_relay("next.example:7001"));
            EXPECT_EQ(link->next_relay().at(), "next.example:7001");
            // Both valid devices are listed, and the expired one is left out.
            EXPECT_EQ(not_told(*link), both);
            {
                auto awaited = read_notice(p);
                EXPECT_EQ(co_await std::move(awaited),
                          "{\"nextHub\":\"" + first.reveal() + "\"}\n");
            }
            {
                // Polled, because the device can hold the line before the link has noted that it
                // was read.
                auto laptop_alone = [&] {
                    return not_told(*link) == std::vector<std::string>{"laptop"};
                };
                auto awaited = eventually(laptop_alone);
                EXPECT_TRUE(co_await std::move(awaited)) << not_told(*link).size();
            }
            // The same relay again: the phone keeps it.
            link->announce(*tunnel::own_relay("next.example:7001"));
            // Checked right after the call with no suspension between, so the phone's mark cannot
            // have been lost and set again.
            EXPECT_EQ(not_told(*link), std::vector<std::string>{"laptop"});
            // Another relay: neither has read that one.
            link->announce(*tunnel::own_relay("next.example:7002"));
            // An announcement of another port on the same host counts as a new address: the
            // phone's earlier reading no longer helps it.
            EXPECT_EQ(not_told(*link), both);
            const std::vector<std::shared_ptr<tunnel::Device>> readers{p, l};
            for (const auto& d : readers) {
                auto awaited = read_notice(d);
                // It is enough here that the notice is not the empty one; its exact text was
                // checked above.
                EXPECT_NE(co_await std::move(awaited), "{}\n");
            }
            {
                auto none = [&] { return not_told(*link).empty(); };
                auto awaited = eventually(none);
                EXPECT_TRUE(co_await std::move(awaited)) << not_told(*link).size();
            }
            p->close();
            l->close();
            co_await link->close();
        }(this, &phone, &laptop));
}

// One enrolment exchange: the reply line, empty when the hub sent none.
asio::awaitable<std::string> exchange(std::shared_ptr<tunnel::Device> d, std::string request) {
    auto s = co_await dial(d, invites::enrol_port);
    if (!s) {
        // Differs from the empty string on purpose of comparison: a dial that failed cannot pass
        // for a hub that took the request and sent no reply.
        co_return "no stream";
    }
    // The result is not looked at, since a failed send shows up as a reply that does not match.
    co_await send(s, request);
    auto reply = co_await read_line(s);
    s.close();
    co_return reply;
}

std::string request_of(const tunnel::DeviceKey& key) {
    return invites::EnrolRequest{key}.line();
}

// Follows an invite from its making to its end: the temporary key opens the tunnel, the exchange
// enters the device's own key, and afterwards the temporary key is worth nothing.
TEST_F(HubLink, JoinsWithAnInviteOnce) {
    asio::io_context io(1);
    run(io, [](HubLink* t) -> asio::awaitable<void> {
        auto starting = started(t->settings("127.0.0.1:9"));
        auto link = co_await std::move(starting);
        if (!link) {
            co_return;
        }
        auto made =
            t->invites_->make(link->address(), "new laptop", t->now(), invites::system_random);
        const auto temporary = made->invite.temporary_key();
        // The tunnel runs under the invite's temporary key, while this key travels in the request
        // and becomes the device's lasting one.
        const auto own = tunnel::PrivateKey::generate();
        auto invited = device_of(temporary, made->invite.hub());
        auto asking = exchange(invited, request_of(own.public_key()));
        auto reply = co_await std::move(asking);
        // Cuts off the line feed before parsing. For an empty reply `size() - 1` wraps to the
        // largest value, `substr` then returns the empty string, and the parser is given that.
        auto parsed = invites::EnrolReply::parse(reply.substr(0, reply.size() - 1));
        CO_ASSERT(parsed);
        EXPECT_TRUE(parsed->ok);
        // Exact equality is possible because the fixture's clock stands still during the exchange.
        EXPECT_EQ(parsed->expires, t->now() + devices::key_life);
        auto all = t->devices_->all();
        // Guards the index in the next lines and shows that the temporary key was not entered as a
        // device beside the new one.
        CO_ASSERT((all.size()) == (1u));
        EXPECT_EQ(all[0].key, own.public_key());
        // The name comes from the invite; the request is built from the key alone.
        EXPECT_EQ(all[0].name, "new laptop");
        EXPECT_TRUE(t->logged_->has("info a device joined with an invite device=" +
                                    own.public_key().fingerprint() + " name=new laptop"));
        // The temporary key's mesh connection is dropped shortly after.
        {
            auto awaited =
                eventually([&] { return link->paths().count(temporary.public_key()) == 0; });
            EXPECT_TRUE(co_await std::move(awaited));
        }
        invited->close();
        // The invite is used: its key is let in no more.
        auto again = device_of(temporary, made->invite.hub());
        {
            auto awaited = again->register_once(refused_limit);
            EXPECT_FALSE(co_await std::move(awaited));
        }
        again->close();
        co_await link->close();
    }(this));
}

// Makes three bad requests, each with an invite of its own, and checks at the end that none of
// them entered a device.
TEST_F(HubLink, RefusesWhatCannotBeADeviceKey) {
    asio::io_context io(1);
    run(io, [](HubLink* t) -> asio::awaitable<void> {
        auto starting = started(t->settings("127.0.0.1:9"));
        auto link = co_await std::move(starting);
        if (!link) {
            co_return;
        }
        auto invite = [&](std::string name) {
            auto made = t->invites_->make(link->address(), name, t->now(), invites::system_random);
            // Hands over just the invite out of the result; the test needs its temporary key and
            // its hub address.
            return std::move(made->invite);
        };
        // The very key the device came in with, and the hub's own key.
        auto first = invite("first");
        auto with_own = device_of(first.temporary_key(), first.hub());
        {
            // Asks to make the temporary key the device's own, which would keep an invite's key in
            // use beyond the invite.
            auto awaited = exchange(with_own, request_of(first.temporary_key().public_key()));
            EXPECT_EQ(co_await std::move(awaited), "{\"ok\":false,\"code\":\"bad_key\"}\n");
        }
        EXPECT_TRUE(t->logged_->has(
            "warning an invite was used with a key that cannot be a device key name=first"));
        // The refused exchange still used up the invite, which is why the next attempt makes a new
        // one.
        EXPECT_TRUE(t->invites_->all(t->now()).empty());
        with_own->close();

        auto second = invite("second");
        auto hub_key = device_of(second.temporary_key(), second.hub());
        {
            // The link runs on a clone of this identity, so this is the public key that the hub
            // itself uses.
            auto awaited = exchange(hub_key, request_of(t->identity_.key.public_key()));
            EXPECT_EQ(co_await std::move(awaited), "{\"ok\":false,\"code\":\"bad_key\"}\n");
        }
        hub_key->close();

        // A line longer than the hub reads gets no reply.
        auto third = invite("third");
        auto long_line = device_of(third.temporary_key(), third.hub());
        {
            // The line has 1024 spaces and a line feed, 1025 bytes in all. The empty result means
            // that a stream was opened and ended without a reply, since a failed dial would give
            // "no stream".
            auto awaited = exchange(long_line, std::string(1024, ' ') + "\n");
            EXPECT_EQ(co_await std::move(awaited), "");
        }
        long_line->close();
        EXPECT_EQ(t->devices_->count(), 0u);
        co_await link->close();
    }(this));
}

// The first exchange, over the current key, leaves the next key with the hub. The second, over the
// next key, puts it in place of the current one. The refusals are tried first, so they also show
// that a failed request does not spoil the renewal.
TEST_F(HubLink, RenewsAKeyInTwoExchanges) {
    asio::io_context io(1);
    auto side = std::make_shared<HubSide>();
    const std::string loopback = serve_loopback(io, side);
    const auto key = tunnel::PrivateKey::generate();
    const auto other = tunnel::PrivateKey::generate();
    permit(key, "desk");
    permit(other, "other desk");
    run(io,
        [](HubLink* t, std::string loopback, const tunnel::PrivateKey* key,
           const tunnel::PrivateKey* other) -> asio::awaitable<void> {
            auto starting = started(t->settings(loopback));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            auto current = device_of(*key, link->address());
            const auto next = tunnel::PrivateKey::generate();
            {
                // Nothing but the fixture's clock separates this refusal from the success below:
                // the same device sends the same key in both.
                auto awaited = exchange(current, request_of(next.public_key()));
                EXPECT_EQ(co_await std::move(awaited),
                          "{\"ok\":false,\"code\":\"renewal_not_due\"}\n");
            }
            t->advance(151 * day);
            {
                // Now that renewal is due, the reason changes: the key already belongs to another
                // device.
                auto awaited = exchange(current, request_of(other->public_key()));
                EXPECT_EQ(co_await std::move(awaited),
                          "{\"ok\":false,\"code\":\"device_known\"}\n");
            }
            {
                // The device's own current key is refused in the same way, so a renewal must bring
                // a key that is new to the hub.
                auto awaited = exchange(current, request_of(key->public_key()));
                EXPECT_EQ(co_await std::move(awaited),
                          "{\"ok\":false,\"code\":\"device_known\"}\n");
            }
            // Sending the same next key twice gives the same answer, so a device that missed the
            // first reply can simply ask again.
            for (int i = 0; i < 2; ++i) {
                {
                    auto awaited = exchange(current, request_of(next.public_key()));
                    EXPECT_EQ(co_await std::move(awaited), "{\"ok\":true}\n");
                }
            }
            EXPECT_TRUE(t->logged_->has("info a device gave its next key device=" +
                                        key->public_key().fingerprint() + " name=desk"));
            // The current key still works after the next one was given. The stream is left open to
            // show below that the promotion ends it.
            auto old_stream = co_await dial(current, 443);
            {
                auto awaited = echoed(old_stream, "old\n");
                EXPECT_TRUE(co_await std::move(awaited));
            }

            // Coming in with the next key promotes it, whatever the request says.
            auto renewed = device_of(next, link->address());
            // Carries a key that was refused with "device_known" before. Here it makes no
            // difference, because the key the device came in with decides.
            auto asking = exchange(renewed, request_of(other->public_key()));
            auto reply = co_await std::move(asking);
            auto parsed = invites::EnrolReply::parse(reply.substr(0, reply.size() - 1));
            CO_ASSERT(parsed);
            EXPECT_TRUE(parsed->ok);
            // A full key life counts from the moment of promotion, 151 days after the device was
            // permitted, and not from that first day.
            EXPECT_EQ(parsed->expires, t->now() + devices::key_life);
            {
                // The stream under the replaced key is ended by the link; the test closes neither
                // it nor its device before this point.
                auto awaited = ends_silently(old_stream);
                EXPECT_TRUE(co_await std::move(awaited));
            }
            EXPECT_TRUE(t->logged_->has(
                "info a device renewed its key device=" + next.public_key().fingerprint() +
                " replaced=" + key->public_key().fingerprint() + " name=desk"));
            // The old key is no longer known to the store, so it cannot be used to come back.
            EXPECT_FALSE(t->devices_->address_of(key->public_key()));
            auto s = co_await dial(renewed, 443);
            {
                auto awaited = echoed(s, "new\n");
                EXPECT_TRUE(co_await std::move(awaited));
            }
            s.close();
            current->close();
            renewed->close();
            co_await link->close();
            t->stop_serving();
        }(this, loopback, &key, &other));
}

TEST_F(HubLink, TheSweepCutsOffADeviceThatExpired) {
    // Has to be set before `settings` copies it. The short interval lets the sweep run soon after
    // the clock is moved.
    sweep_ = std::chrono::milliseconds(50);
    asio::io_context io(1);
    auto side = std::make_shared<HubSide>();
    const std::string loopback = serve_loopback(io, side);
    const auto key = tunnel::PrivateKey::generate();
    permit(key, "expiring");
    run(io,
        [](HubLink* t, std::string loopback,
           const tunnel::PrivateKey* key) -> asio::awaitable<void> {
            auto starting = started(t->settings(loopback));
            auto link = co_await std::move(starting);
            if (!link) {
                co_return;
            }
            auto d = device_of(*key, link->address());
            auto s = co_await dial(d, 443);
            {
                auto awaited = echoed(s, "alive\n");
                EXPECT_TRUE(co_await std::move(awaited));
            }
            // The device was permitted at the fixture's time, so this lands exactly on its last
            // moment: a key counts as expired when its full life has passed, not only after that.
            t->advance(devices::key_life);
            {
                // The stream was working a moment ago and the test sends nothing more, so its end
                // comes from the link's side.
                auto awaited = ends_silently(s);
                EXPECT_TRUE(co_await std::move(awaited));
            }
            {
                // Polled separately, as the stream's end and the log line need not become visible
                // at the same moment.
                auto cut = [&] {
                    return t->logged_->has(
                        "info a device that is not permitted any more was disconnected device=" +
                        key->public_key().fingerprint());
                };
                auto awaited = eventually(cut);
                EXPECT_TRUE(co_await std::move(awaited));
            }
            d->close();
            co_await link->close();
            t->stop_serving();
        }(this, loopback, &key));
}

}  // namespace
}  // namespace pelko::link::hublink
