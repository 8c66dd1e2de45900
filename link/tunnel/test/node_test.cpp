// A hub node on a real relay: its start and relay check, devices that
// register and find their path, and the start's failures.

#include "tunnel/node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <ostream>
#include <thread>

#include "relay/relay.hpp"

namespace pelko::link::tunnel {

// A failure's kind reads as its text in a test's report.
void PrintTo(Error::Kind kind, std::ostream* os) {
    *os << kind_text(kind);
}

namespace {

// The kind a call failed with, or nothing when it did not fail.
template <class T>
std::optional<Error::Kind> failed_with(const std::expected<T, Error>& result) {
    // A success gives an empty optional, which equals no kind, so a check against an expected kind
    // fails instead of reading an error the result does not hold.
    return result ? std::nullopt : std::optional(result.error().kind);
}

// The failure's text, or that there was none.
template <class T>
std::string failure_text(const std::expected<T, Error>& result) {
    return result ? std::string("(no failure)") : display(result.error());
}

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Longer than start_limit, so that one start using up its whole limit still comes back with its
// own error before run gives up on the test.
constexpr auto test_deadline = std::chrono::seconds(60);
constexpr auto start_limit = std::chrono::seconds(30);
constexpr auto call_limit = std::chrono::seconds(10);

// Runs the body on the calling thread until it ends or test_deadline passes. Its end stops io,
// because other work there, such as the accept loop in StartFailures, would keep run_for busy up
// to the deadline. After a timeout the completion handler still refers to this call's locals, so
// io must not be run again.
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

// A relay with its own context and thread, apart from the io_context that the test's coroutine
// runs on. Port 0 lets the system pick a free port, which text() reads back from the relay.
struct RelayHost {
    RelayHost() {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        relay = relay::Relay::start(std::move(a));
        // Started after the relay, since run() returns at once on a context that has no work.
        thread = std::thread([this] { io.run(); });
    }
    // The join waits for io.run() to return, so the stops come first; destroying a thread that is
    // still joinable would end the process.
    ~RelayHost() {
        relay->stop();
        io.stop();
        thread.join();
    }
    std::string text() const {
        return "127.0.0.1:" + std::to_string(relay->local_endpoint().port());
    }
    // Declared first and so destroyed last, after the relay whose acceptor was built on it.
    asio::io_context io{1};
    std::shared_ptr<relay::Relay> relay;
    std::thread thread;
};

// Each call draws new keys, so no two hubs of these tests share one. The failure cases start from
// this and leave out one part: the relay, the admission function or the preshared key.
HubConfig config(Relay relay, std::function<bool(const DeviceKey&)> admit) {
    HubConfig c;
    c.key = PrivateKey::generate();
    c.psk = PresharedKey::generate();
    c.relay = std::move(relay);
    c.admit = std::move(admit);
    c.direct_host = "127.0.0.1";
    return c;
}

TEST(TunnelHub, StartsOnItsRelayAndDevicesReachIt) {
    asio::io_context io(1);
    RelayHost relay;
    const PrivateKey device_key = PrivateKey::generate();
    std::atomic<int> asked{0};
    std::atomic<bool> only_device{true};
    auto admit = [&](const DeviceKey& k) {
        ++asked;
        // Once another key has asked, this stays false, whatever keys follow.
        only_device = only_device && k == device_key.public_key();
        return k == device_key.public_key();
    };
    run(io,
        [](Relay r, std::function<bool(const DeviceKey&)> admit, const PrivateKey* dk,
           std::atomic<int>* asked, std::atomic<bool>* only) -> asio::awaitable<void> {
            auto started = co_await Hub::start(config(std::move(r), std::move(admit)),
                                               Clock::now() + start_limit);
            // An ASSERT would expand to a plain return, which a coroutine cannot have; hence
            // ADD_FAILURE and co_return.
            if (!started) {
                ADD_FAILURE() << display(started.error()) << " (" << started.error().cause << ")";
                co_return;
            }
            auto hub = *started;
            // The relay check's probe was let in without asking admission.
            EXPECT_EQ(asked->load(), 0);
            EXPECT_TRUE(hub->paths().empty()) << "the probe is disconnected";
            EXPECT_EQ(hub->relay().region()->region_id, 900);

            auto device = Device::create(*dk, hub->address().reveal(), {});
            EXPECT_TRUE(device);
            auto reg = co_await (*device)->register_once(call_limit);
            EXPECT_TRUE(reg);
            Path path;
            // The path may not be direct at first, so it is asked for again up to 100 times with
            // 50 ms between, about 5 s of waiting in all. A failed call keeps the last path seen
            // and is simply tried again.
            for (int i = 0; i < 100 && path.kind != PathKind::Direct; ++i) {
                auto p = co_await (*device)->path(call_limit);
                if (p) {
                    path = *p;
                }
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(std::chrono::milliseconds(50));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            EXPECT_EQ(text(path.kind), "direct");
            EXPECT_GT(path.latency.count(), 0);
            auto paths = hub->paths();
            EXPECT_EQ(paths.size(), 1u);
            // EXPECT_EQ does not stop the test, and an empty map has no first entry to read.
            if (!paths.empty()) {
                EXPECT_EQ(paths.begin()->first, dk->public_key());
                EXPECT_EQ(paths.begin()->second.kind, PathKind::Direct);
            }
            EXPECT_TRUE(only->load());
            // Asked before the device closes, while the hub still has it to disconnect.
            EXPECT_TRUE(hub->disconnect(dk->public_key()));
            (*device)->close();
            hub->close();
        }(*own_relay(relay.text()), admit, &device_key, &asked, &only_device));
}

TEST(TunnelHub, StartFailures) {
    asio::io_context io(1);
    // A relay that accepts and never answers.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Keeps the accepted sockets open: dropping one would close its connection, and the hub would
    // see an end instead of silence.
    std::vector<tcp::socket> held;
    // The lambda is gone once this statement ends, while its coroutine runs on. It therefore
    // captures nothing and takes pointers as parameters, which are kept in the coroutine's frame.
    asio::co_spawn(
        io,
        [](tcp::acceptor* a, std::vector<tcp::socket>* held) -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    co_return;
                }
                held->push_back(std::move(s));
            }
        }(&silent, &held),
        asio::detached);
    const std::string silent_text = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    run(io, [](std::string silent) -> asio::awaitable<void> {
        auto yes = [](const DeviceKey&) { return true; };
        auto none = co_await Hub::start(config(Relay(), yes), Clock::now() + start_limit);
        EXPECT_EQ(failure_text(none),
                  "tunnel: the link did not start: the chosen relay cannot be read");
        // Names under .example never resolve, so getting NoAdmit here, and NoKey below, shows that
        // a missing part is reported ahead of any trouble with the relay.
        auto no_admit = co_await Hub::start(config(*own_relay("relay.example"), {}),
                                            Clock::now() + start_limit);
        EXPECT_EQ(failed_with(no_admit), Error::Kind::NoAdmit);
        HubConfig zero = config(*own_relay("relay.example"), yes);
        zero.psk = PresharedKey();
        auto no_key = co_await Hub::start(std::move(zero), Clock::now() + start_limit);
        EXPECT_EQ(failed_with(no_key), Error::Kind::NoKey);

        // The same silent relay is tried with two deadlines. With 30 s the start's own relay check
        // must run out first and give RelayRefuses; with 1 s the caller's deadline must come first
        // and give NotStarted. The test thus needs that check to take between 1 and 30 s.
        auto refused =
            co_await Hub::start(config(*own_relay(silent), yes), Clock::now() + start_limit);
        EXPECT_FALSE(refused);
        if (refused) {
            co_return;
        }
        EXPECT_EQ(refused.error().kind, Error::Kind::RelayRefuses);
        EXPECT_EQ(display(refused.error()),
                  "tunnel: the relay does not carry this hub's messages; it is not reachable or it "
                  "refuses this hub's key");
        // The caller giving up first is told apart.
        auto gave_up = co_await Hub::start(config(*own_relay(silent), yes),
                                           Clock::now() + std::chrono::seconds(1));
        EXPECT_FALSE(gave_up);
        if (gave_up) {
            co_return;
        }
        EXPECT_EQ(gave_up.error().kind, Error::Kind::NotStarted);
        EXPECT_TRUE(gave_up.error().caller_gave_up);
        EXPECT_EQ(display(gave_up.error()), "tunnel: the link did not start");
    }(silent_text));
    silent.close();
}

// Each refused call spoils one argument, and the last call passes the same address with a good
// key, so the refusals come from the spoiled argument alone. No relay or io_context runs here:
// creating a device does not need one.
TEST(TunnelDevice, RefusesMissingKeysAndAddresses) {
    const Address a =
        address_on(*own_relay("relay.example"), PrivateKey::generate(), PresharedKey::generate());
    EXPECT_EQ(failed_with(Device::create(PrivateKey(), a.reveal(), {})), Error::Kind::NoKey);
    EXPECT_EQ(failed_with(Device::create(PrivateKey::generate(), "", {})),
              Error::Kind::BadHubAddress);
    EXPECT_EQ(failed_with(Device::create(PrivateKey::generate(), "tcnot", {})),
              Error::Kind::BadHubAddress);
    EXPECT_TRUE(Device::create(PrivateKey::generate(), a.reveal(), {}));
}

}  // namespace
}  // namespace pelko::link::tunnel
