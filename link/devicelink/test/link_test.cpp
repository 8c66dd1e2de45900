// The device link against a real hub node on real relays, on loopback: its
// start's refusals, a join whose relay does not answer, local connections carried to the hub's
// stream port, the hub's notices, following the hub to its next address or to an address its name's
// TXT records give, and renewing the key with the permitted devices store on a manual clock.

#include "devicelink/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "devices/devices.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "relay/relay.hpp"
#include "statedir/statedir.hpp"
#include "testing/async.hpp"

namespace pelko::link::devicelink {
namespace {

namespace fs = std::filesystem;
using tunnel::Address;
using tunnel::DeviceKey;
using tunnel::PresharedKey;
using tunnel::PrivateKey;
using SteadyClock = std::chrono::steady_clock;

// For the whole coroutine of a test, which waits for several conditions one after another.
constexpr auto test_limit = std::chrono::seconds(90);
constexpr auto hub_start_limit = std::chrono::seconds(30);
// Long enough for the mesh to notice a hub gone and for three failed beats.
constexpr auto condition_limit = std::chrono::seconds(40);
// How often eventually() looks at its condition again.
constexpr auto poll = std::chrono::milliseconds(20);
// Short beats keep the tests quick; nothing below depends on their length.
constexpr auto short_beat = std::chrono::milliseconds(100);
// The link gives registration twice this, 600 ms, so a beat without a hub fails soon.
constexpr auto short_ping = std::chrono::milliseconds(300);

// A relay on its own thread and a port the system chose, so several can run side by side in one
// test. No hub is on it until a HubNode is started with its record.
struct RelayHost {
    RelayHost() {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Started before the thread runs the context, so the relay is there as soon as the
        // constructor returns.
        relay = relay::Relay::start(std::move(a));
        thread = std::thread([this] { io.run(); });
    }
    ~RelayHost() {
        asio::post(io, [r = relay] { r->stop(); });
        io.stop();
        // A thread must be joined before its object is destroyed, or the program is terminated.
        thread.join();
    }
    tunnel::Relay record() const {
        return *tunnel::own_relay("127.0.0.1:" + std::to_string(relay->local_endpoint().port()));
    }
    // Declared first and so destroyed last, after the relay that works on it.
    asio::io_context io{1};
    std::shared_ptr<relay::Relay> relay;
    std::thread thread;
};

// A hub node on its own thread: it echoes what arrives on its stream port,
// writes its current notice line on the notice port and, given a permitted
// devices store, answers the enrolment port as the hub does for permitted
// devices (promote a pending next key, else register the requested one).
class HubNode {
  public:
    // Blocks the calling thread until the hub has started, so the address can be used as soon as
    // the constructor returns. The store is borrowed, not owned, and may be null.
    HubNode(const tunnel::Relay& relay, const PrivateKey& key, const PresharedKey& psk,
            std::function<bool(const DeviceKey&)> admit, devices::Store* store = nullptr)
        : store_(store) {
        tunnel::HubConfig c;
        c.key = key.clone();
        c.psk = psk.clone();
        c.relay = relay;
        c.admit = std::move(admit);
        c.direct_host = "127.0.0.1";
        // Spawned before the thread exists: the coroutine waits in the context until run() picks
        // it up.
        auto started = asio::co_spawn(
            io_, tunnel::Hub::start(std::move(c), SteadyClock::now() + hub_start_limit),
            asio::use_future);
        // Must come before the get() below, which would otherwise wait for a start that nobody is
        // running.
        thread_ = std::thread([this] { io_.run(); });
        auto hub = started.get();
        if (!hub) {
            ADD_FAILURE() << tunnel::display(hub.error());
            return;
        }
        hub_ = *hub;
        for (std::uint16_t port : {stream_port, enrol_port, notice_port}) {
            auto l = hub_->listen(port);
            EXPECT_TRUE(l);
            listeners_.push_back(std::make_shared<mesh::Listener>(std::move(*l)));
            // The loops hold a bare pointer to this object. close() joins their thread before the
            // members go away.
            asio::co_spawn(io_, accept(this, listeners_.back()), asio::detached);
        }
    }
    ~HubNode() { close(); }

    // Can be called by the test and again by the destructor: the reset hub_ makes the second call
    // do nothing.
    void close() {
        if (!hub_) {
            return;
        }
        std::promise<void> closed;
        // The hub and its listeners are closed on the thread they work on.
        asio::post(io_, [&] {
            for (auto& l : listeners_) {
                l->close();
            }
            hub_->close();
            closed.set_value();
        });
        // The posted function refers to locals of this call, so it must have run before they go
        // out of scope.
        closed.get_future().get();
        hub_.reset();
        // Without the work guard and with the context stopped, run() returns and the join below
        // can end.
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Only valid until close(), which lets go of the hub; the tests take the address while the hub
    // is up.
    Address address() const { return hub_->address(); }
    void set_notice(std::string line) {
        // The test's thread writes the notice and the hub's thread reads it.
        std::lock_guard lock(mu_);
        notice_ = std::move(line);
    }
    int notices() const { return notices_; }
    int echoed() const { return echoed_; }

  private:
    static asio::awaitable<void> accept(HubNode* self, std::shared_ptr<mesh::Listener> l) {
        for (;;) {
            auto s = co_await l->accept();
            // A closed listener makes accept fail, and that ends the loop.
            if (!s) {
                co_return;
            }
            asio::co_spawn(self->io_, serve(self, l->port(), std::move(*s)), asio::detached);
        }
    }
    static asio::awaitable<std::string> line_of(mesh::Stream* s) {
        std::string line;
        char c = 0;
        for (;;) {
            // One byte at a time, so nothing after the line feed is taken from the stream. Unlike
            // the link's own reader, this one also returns a line cut short by the end of the
            // stream.
            auto n = co_await s->read_some(asio::buffer(&c, 1));
            if (!n || *n == 0 || c == '\n') {
                co_return line;
            }
            line += c;
        }
    }
    static asio::awaitable<void> serve(HubNode* self, std::uint16_t port, mesh::Stream s) {
        if (port == notice_port) {
            std::string line;
            {
                // Copied under the lock and written after it is released, so the lock is not held
                // across a co_await.
                std::lock_guard lock(self->mu_);
                line = self->notice_ + "\n";
            }
            co_await s.write(asio::buffer(line));
            // Counted after the write, so a rise in the count means that a line was already sent.
            ++self->notices_;
            co_await s.finish();
            co_return;
        }
        if (port == enrol_port) {
            std::string request = co_await line_of(&s);
            // The asking key comes from the mesh connection, not from the request. The key in the
            // request is the one to be registered for that peer.
            std::string reply = self->enrolled(DeviceKey{s.peer()}, request);
            co_await s.write(asio::buffer(reply));
            co_await s.finish();
            co_return;
        }
        // The remaining port is the stream port: bytes go back as they come until the other side
        // ends.
        std::vector<char> buffer(4096);
        for (;;) {
            auto n = co_await s.read_some(asio::buffer(buffer));
            if (!n || *n == 0) {
                break;
            }
            auto w = co_await s.write(asio::buffer(buffer.data(), *n));
            if (!w) {
                break;
            }
        }
        // Counts streams that have ended, not bytes or chunks, and so rises only after an echo is
        // over.
        ++self->echoed_;
        co_await s.finish();
    }
    // The two exchanges of a renewal take different ways through here. The first comes from the
    // current key, has nothing to promote and registers the requested key; the second comes from
    // that next key and is promoted, whatever its request says.
    std::string enrolled(const DeviceKey& peer, const std::string& request) {
        invites::EnrolReply reply;
        auto refused = [&](const devices::Error& e) {
            const auto* r = e.refusal();
            // A store error that is not a refusal carries no code of its own and gets the general
            // one.
            reply.code = r ? r->code : "refused";
            return reply.line();
        };
        if (store_ == nullptr) {
            return refused(devices::Error{devices::Refusal{"refused", "no store"}});
        }
        // Three outcomes: an error, an empty value when the peer is no pending next key, or the
        // promoted device.
        auto promoted = store_->promote(peer);
        if (!promoted) {
            return refused(promoted.error());
        }
        if (*promoted) {
            reply.ok = true;
            reply.expires = (*promoted)->device.expires;
            return reply.line();
        }
        auto asked = invites::EnrolRequest::parse(request);
        if (!asked) {
            return refused(devices::Error{devices::Refusal{"bad_key", "not a key"}});
        }
        auto renewed = store_->renew(peer, asked->key);
        if (!renewed) {
            return refused(renewed.error());
        }
        // No expiry is set: registering the next key extends nothing yet, and the link does not
        // use this reply.
        reply.ok = true;
        return reply.line();
    }

    asio::io_context io_{1};
    // Keeps the thread running between streams.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::thread thread_;
    std::shared_ptr<tunnel::Hub> hub_;
    std::vector<std::shared_ptr<mesh::Listener>> listeners_;
    devices::Store* store_;
    std::mutex mu_;
    std::string notice_ = "{}";
    // Raised on the hub's thread and read on the test's thread, hence atomic.
    std::atomic<int> notices_{0};
    std::atomic<int> echoed_{0};
};

bool everyone(const DeviceKey&) {
    return true;
}

// The identities a link saved, in order.
struct Saved {
    // Holds clones taken at each save, so a test can look at every step and not only at the last
    // state.
    std::vector<identity::Device> all;
    Save save() {
        // Reports success each time. The function keeps a pointer to this object, which must
        // outlive the link that was given it.
        return [this](const identity::Device& d) -> identity::Result<void> {
            all.push_back(d.clone());
            return {};
        };
    }
};

// A new key and a hub but no expiry, so a link on this identity does not try to renew unless the
// test sets one.
identity::Device device_of(const Address& hub) {
    identity::Device d;
    d.key = PrivateKey::generate();
    d.hub = hub.clone();
    return d;
}

// Waits, without blocking the link's thread, until the condition holds.
asio::awaitable<bool> eventually(std::function<bool()> holds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = SteadyClock::now() + condition_limit;
    // The condition is looked at before the clock, so one that already holds returns at once.
    // Running out of time gives false, and the caller's EXPECT_TRUE reports it.
    while (!holds()) {
        if (SteadyClock::now() >= until) {
            co_return false;
        }
        timer.expires_after(poll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

// Sends the text through the link's local port and reads the echo.
asio::awaitable<std::string> echo(tcp::endpoint local, std::string text) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(local, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Returned as text, so that the comparison in the test shows why the connection failed.
        co_return "connect: " + ec.message();
    }
    co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    // Ends the sending side only; the echo can still be read.
    s.shutdown(tcp::socket::shutdown_send);
    std::string back(text.size(), '\0');
    // Reads until the whole length is back or the connection ends. The resize then cuts off what
    // did not come, so a short echo shows as a shorter text and not as zero bytes.
    auto [rec, n] =
        co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    back.resize(n);
    co_return back;
}

// The address text without its pre-shared key, as DNS carries it.
std::string without_psk(const Address& a) {
    auto facts = tunnel::parse_address(a.reveal());
    // An empty key is what the link takes as a record to be completed with its own.
    facts->psk = PresharedKey();
    return tunnel::address_text(*facts);
}

// The first node of the first region, as host:port: enough to tell on which relay an address lies.
std::string relay_host_of(const Address& a) {
    auto facts = tunnel::parse_address(a.reveal());
    if (!facts || facts->regions.empty() || facts->regions[0].nodes.empty()) {
        return "";
    }
    const auto& n = facts->regions[0].nodes[0];
    return n.host_name + ":" + std::to_string(n.derp_port);
}

TEST(DeviceLink, StartRefusesBadListenAddressesAndADeviceWithoutHub) {
    RelayHost relay;
    // No hub runs behind this address. The start needs only an address it can read, not an answer.
    const Address hub =
        tunnel::address_on(relay.record(), PrivateKey::generate(), PresharedKey::generate());
    struct Case {
        const char* listen;
        bool with_hub;
        // Empty where the start is expected to succeed.
        std::optional<Error::Kind> refused;
    };
    // The refusals in order: a name instead of an address, an address that is not loopback, no
    // port, a port above 65535, and an IPv6 address without brackets. The first of the two that
    // start shows that the case before it fails for the hub alone.
    const Case cases[] = {
        {"localhost:0", true, Error::Kind::BadListen},
        {"192.0.2.1:80", true, Error::Kind::BadListen},
        {"127.0.0.1", true, Error::Kind::BadListen},
        {"127.0.0.1:70000", true, Error::Kind::BadListen},
        {"::1:0", true, Error::Kind::BadListen},
        {"127.0.0.1:0", false, Error::Kind::NoHub},
        {"127.0.0.1:0", true, std::nullopt},
        {"[::1]:0", true, std::nullopt},
    };
    for (const Case& c : cases) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            Settings s;
            // An empty address stands for a device that has not joined a hub.
            s.identity = c.with_hub ? device_of(hub) : device_of(Address());
            s.listen = c.listen;
            auto link = Link::start(ex, std::move(s));
            if (c.refused) {
                EXPECT_FALSE(link) << c.listen;
                if (!link) {
                    EXPECT_EQ(link.error().kind, *c.refused) << c.listen;
                }
                co_return;
            }
            PELKO_CO_ASSERT(link);
            // Port 0 was asked for, so any other number shows that the system's choice is
            // reported.
            EXPECT_NE((*link)->local_addr().port(), 0) << c.listen;
            EXPECT_TRUE((*link)->local_addr().address().is_loopback()) << c.listen;
            // The link's tasks hold it alive, so it has to be closed here for them to end.
            co_await (*link)->close();
        });
    }
    EXPECT_EQ(Error::of(Error::Kind::BadListen).text,
              "devicelink: the local address must be a loopback address and a port, for example "
              "127.0.0.1:0");
    EXPECT_EQ(Error::of(Error::Kind::NoHub).text,
              "devicelink: this device has no hub; it needs an invite");
}

TEST(DeviceLink, JoinSaysWhichRelayDidNotAnswerAndBlamesTheHubOnlyWhenItDid) {
    // Ports bound but not listening: a connection to them is refused, and no
    // other program can take them while the test runs.
    asio::io_context io;
    tcp::acceptor v4(io), v6(io);
    v4.open(tcp::v4());
    v4.bind({asio::ip::make_address("127.0.0.1"), 0});
    v6.open(tcp::v6());
    v6.bind({asio::ip::make_address("::1"), 0});
    const std::string port4 = std::to_string(v4.local_endpoint().port());
    const std::string port6 = std::to_string(v6.local_endpoint().port());
    RelayHost relay;  // up, with no hub on it
    // The port is read from the relay's record, so this case names a relay that does answer.
    const std::string relay_text =
        "127.0.0.1:" + std::to_string(relay.record().region()->nodes.front().derp_port);
    // Follows the error only when the relay tried is on loopback, as in the first three cases.
    const std::string loopback_advice =
        "; a loopback relay serves only the computer that made the invite: on that computer, "
        "give the hub a relay this device reaches and make a new invite (for a local hub, "
        "~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT with an "
        "address of that computer's, where the hub then runs the relay; for make run, "
        "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run with the PORT= it runs on, and a "
        "pelko-link-relay this device reaches at HOST:PORT; the invite page there names the "
        "command as it is typed)";
    struct Case {
        std::string relay;
        std::string text;
    };
    // Each text is compared whole. "[::1]" shows that the brackets are put back, and "LocalHost"
    // that the spelling is kept while the name still counts as loopback.
    const Case cases[] = {
        {"127.0.0.1:" + port4, "devicelink: no relay of the invite answered (tried 127.0.0.1:" +
                                   port4 + ")" + loopback_advice},
        {"[::1]:" + port6, "devicelink: no relay of the invite answered (tried [::1]:" + port6 +
                               ")" + loopback_advice},
        {"LocalHost:" + port4, "devicelink: no relay of the invite answered (tried LocalHost:" +
                                   port4 + ")" + loopback_advice},
        // The relay took the device in and the hub was not there: the invite
        // or the hub is to blame, as before.
        {relay_text,
         "devicelink: the hub did not answer; the invite is used, expired or wrong, or the hub "
         "is off"},
    };
    for (const Case& c : cases) {
        auto on = tunnel::own_relay(c.relay);
        ASSERT_TRUE(on) << c.relay;
        std::array<std::uint8_t, 16> code{};
        ASSERT_TRUE(invites::system_random(code));
        // A well-formed invite for a hub that does not exist: only the relay it names decides
        // which error comes out.
        const invites::Invite invite(
            tunnel::address_on(*on, PrivateKey::generate(), PresharedKey::generate()), code);
        pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
            // The identity starts without a hub, since join() takes that from the invite.
            auto joined = co_await join(invite, device_of(Address()), std::chrono::seconds(3));
            PELKO_CO_ASSERT(!joined);
            EXPECT_EQ(joined.error().text, c.text) << c.relay;
        });
    }
}

// Follows one link through a whole move: it works on the first relay, ignores another hub's
// announcement, saves the right one once, loses its hub and finds it again on the second relay.
TEST(DeviceLink, CarriesLocalConnectionsAndFollowsTheAnnouncedNextHub) {
    RelayHost first, second, foreign_relay;
    const PrivateKey key = PrivateKey::generate();
    const PresharedKey psk = PresharedKey::generate();
    auto hub = std::make_unique<HubNode>(first.record(), key, psk, everyone);
    // The same key and pre-shared key on another relay, which is what makes it the same hub in
    // another place.
    const Address next = tunnel::address_on(second.record(), key, psk);
    // Another hub's address on the same next relay is never taken.
    const Address foreign =
        tunnel::address_on(second.record(), PrivateKey::generate(), PresharedKey::generate());
    // The address goes through the JSON writer, so that it is quoted and escaped as a string.
    hub->set_notice(R"({"nextHub":)" + json::write(json::Value(foreign.reveal())) + "}");

    Saved saved;
    pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            Settings s;
            s.identity = device_of(hub->address());
            s.listen = "127.0.0.1:0";
            s.beat = short_beat;
            s.ping_limit = short_ping;
            // Each good beat reads the notice, so a changed one is seen within a beat or so.
            s.notice_every = 1;
            s.save = saved.save();
            auto started = Link::start(ex, std::move(s));
            PELKO_CO_ASSERT(started);
            auto link = *started;
            const std::string back = co_await echo(link->local_addr(), "through the mesh");
            EXPECT_EQ(back, "through the mesh");
            EXPECT_TRUE(
                co_await eventually([&] { return link->path().kind != tunnel::PathKind::None; }));

            // Notices naming another hub, and then none, are read and change nothing.
            EXPECT_TRUE(co_await eventually([&] { return hub->notices() >= 2; }));
            hub->set_notice("{}");
            const int read = hub->notices();
            // Two more and not one: a notice that was already being written may still carry the
            // old line.
            EXPECT_TRUE(co_await eventually([&] { return hub->notices() >= read + 2; }));
            EXPECT_TRUE(saved.all.empty());

            hub->set_notice(R"({"nextHub":)" + json::write(json::Value(next.reveal())) + "}");
            EXPECT_TRUE(co_await eventually([&] { return !saved.all.empty(); }));
            // Stops the coroutine here, as back() on an empty list is undefined.
            PELKO_CO_ASSERT(!saved.all.empty());
            EXPECT_EQ(saved.all.back().next_hub.reveal(), next.reveal());
            // The link takes over an identity right after saving it, so its own copy must agree
            // with the saved one.
            EXPECT_EQ(link->identity().next_hub.reveal(), next.reveal());
            // The same next address again, and the empty notice, save nothing more.
            int notices = hub->notices();
            EXPECT_TRUE(co_await eventually([&] { return hub->notices() >= notices + 2; }));
            hub->set_notice("{}");
            notices = hub->notices();
            EXPECT_TRUE(co_await eventually([&] { return hub->notices() >= notices + 2; }));
            // Still the one save from before: an address equal to the saved next one is dropped.
            EXPECT_EQ(saved.all.size(), 1u);
            EXPECT_EQ(link->identity().next_hub.reveal(), next.reveal());

            // The hub moves: it stops answering here and comes up on the next relay.
            hub->close();
            auto moved = std::make_unique<HubNode>(second.record(), key, psk, everyone);
            // The first save was the announcement; the second is the move itself, made only once
            // the hub has answered at the new address.
            EXPECT_TRUE(co_await eventually([&] { return saved.all.size() >= 2; }));
            PELKO_CO_ASSERT(saved.all.size() >= 2);
            EXPECT_EQ(saved.all.back().hub.reveal(), next.reveal());
            EXPECT_TRUE(saved.all.back().next_hub.is_zero());
            EXPECT_EQ(link->identity().hub.reveal(), next.reveal());
            // The local port has not changed: a client connects as before and reaches the hub in
            // its new place.
            const std::string again = co_await echo(link->local_addr(), "after the move");
            EXPECT_EQ(again, "after the move");
            EXPECT_TRUE(co_await eventually([&] { return moved->echoed() >= 1; }));
            co_await link->close();
            moved->close();
        },
        test_limit);
}

TEST(DeviceLink, FollowsAnAddressOfItsHubNameButNotAnotherHubs) {
    RelayHost first, other, next_relay;
    const PrivateKey key = PrivateKey::generate();
    const PresharedKey psk = PresharedKey::generate();
    auto hub = std::make_unique<HubNode>(first.record(), key, psk, everyone);
    // Another hub that answers anyone, published first under the name.
    HubNode stranger(other.record(), PrivateKey::generate(), PresharedKey::generate(), everyone);
    const Address current = hub->address();
    const Address moved_to = tunnel::address_on(next_relay.record(), key, psk);

    std::vector<std::string> asked;
    // The useful record comes last, so the others must be passed over first. The text that is no
    // address is skipped; both forms of the stranger's address fail the check for the same hub,
    // the one without a key even after being completed; the next names the place the hub has left.
    const std::vector<std::string> records = {
        "not an address",     without_psk(stranger.address()), stranger.address().reveal(),
        without_psk(current), without_psk(moved_to),
    };
    Saved saved;
    pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            Settings s;
            s.identity = device_of(current);
            // No next hub is announced in this test, so the name is the only way to the new
            // address.
            s.identity.hub_name = "hub.test";
            s.listen = "127.0.0.1:0";
            s.beat = short_beat;
            s.ping_limit = short_ping;
            s.save = saved.save();
            // Takes the place of the DNS look-up and notes each name asked for.
            s.lookup_txt =
                [&](std::string name,
                    Duration) -> asio::awaitable<std::expected<std::vector<std::string>, Error>> {
                asked.push_back(name);
                co_return records;
            };
            auto started = Link::start(ex, std::move(s));
            PELKO_CO_ASSERT(started);
            auto link = *started;
            EXPECT_TRUE(
                co_await eventually([&] { return link->path().kind != tunnel::PathKind::None; }));
            // Only follow_hub() looks the name up, and a beat that gets an answer does not call
            // it.
            EXPECT_TRUE(asked.empty()) << "a link that reaches its hub looks nothing up";

            hub->close();
            auto up = std::make_unique<HubNode>(next_relay.record(), key, psk, everyone);
            EXPECT_TRUE(co_await eventually([&] { return !saved.all.empty(); }));
            PELKO_CO_ASSERT(!saved.all.empty());
            // The link puts its prefix in front of the hub name from the identity.
            EXPECT_EQ(asked.front(), "_pelko-link.hub.test");
            const identity::Device& now = saved.all.back();
            // Compared by hub and by relay, not by text, because the link has put the address
            // together itself.
            EXPECT_TRUE(Address::same_hub(now.hub.reveal(), current.reveal()));
            EXPECT_EQ(relay_host_of(now.hub), relay_host_of(moved_to));
            // The saved address carries the pre-shared key the record left out.
            EXPECT_TRUE(tunnel::Device::create(now.key, now.hub.reveal(), {}));
            // No stream was carried to the stranger, although two records pointed to it.
            EXPECT_EQ(stranger.echoed(), 0);
            EXPECT_EQ(co_await echo(link->local_addr(), "named"), "named");
            EXPECT_TRUE(co_await eventually([&] { return up->echoed() >= 1; }));
            co_await link->close();
            up->close();
        },
        test_limit);
}

// A state directory of its own for a test, removed again at the end.
class StateFolder {
  public:
    StateFolder() {
        // The process id keeps test programs that run at the same time apart, the counter the
        // folders within one program.
        path_ = fs::temp_directory_path() / ("pelko-devicelink-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter_++));
        // An earlier run with the same process id may have left a folder of this name.
        fs::remove_all(path_);
        auto d = statedir::open(path_.string());
        EXPECT_TRUE(d) << d.error().text;
        dir_.emplace(std::move(*d));
    }
    ~StateFolder() {
        // Closed before the folder under it is removed.
        dir_->close();
        fs::remove_all(path_);
    }
    const statedir::Dir& dir() const { return *dir_; }

  private:
    static inline int counter_ = 0;
    fs::path path_;
    // Optional, because the directory can only be opened once the path has been made in the
    // constructor's body.
    std::optional<statedir::Dir> dir_;
};

// Runs a renewal against a real store: nothing happens early, then the clock jumps into the
// window, and the saves, the store and the running link must agree on the new key.
TEST(DeviceLink, RenewsItsKeyInTheLastThirtyDays) {
    RelayHost relay;
    const PrivateKey key = PrivateKey::generate();
    const PresharedKey psk = PresharedKey::generate();
    StateFolder folder;
    // Read through the clock by the store on the hub's thread and by the link, while the test
    // changes it.
    std::atomic<std::int64_t> offset_hours{0};
    const devices::Time start = std::chrono::system_clock::now();
    // Time stands still until the test moves the offset. Link and store share this clock, so both
    // see the same date.
    auto clock = [&] { return start + std::chrono::hours(offset_hours.load()); };
    auto store = devices::Store::open(folder.dir(), clock);
    ASSERT_TRUE(store);
    devices::Store* devices = store->get();
    // Admission asks the store at the time of each connection, so a key is let in only while the
    // store knows it.
    HubNode hub(
        relay.record(), key, psk,
        [devices](const DeviceKey& k) { return devices->address_of(k).has_value(); }, devices);

    identity::Device id = device_of(hub.address());
    devices::Device permitted;
    permitted.key = id.key.public_key();
    permitted.name = "laptop";
    permitted.permitted = clock();
    auto stored = devices->permit(permitted);
    ASSERT_TRUE(stored) << stored.error().text();
    // The link must start from the expiry the store granted; without one it would not renew at
    // all.
    id.expires = stored->expires;
    const DeviceKey first_key = id.key.public_key();

    Saved saved;
    pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            Settings s;
            s.identity = id.clone();
            s.listen = "127.0.0.1:0";
            s.beat = short_beat;
            s.ping_limit = short_ping;
            s.save = saved.save();
            s.now = clock;
            auto started = Link::start(ex, std::move(s));
            PELKO_CO_ASSERT(started);
            auto link = *started;
            // More than 30 days before the expiry nothing is renewed.
            EXPECT_TRUE(co_await eventually([&] { return hub.notices() >= 1; }));
            EXPECT_EQ(co_await echo(link->local_addr(), "before"), "before");
            EXPECT_TRUE(saved.all.empty());

            // Moves the clock to 10 days before the expiry, well inside the 30 days. Rounding down
            // to whole hours leaves at most an hour more than that.
            offset_hours = std::chrono::duration_cast<std::chrono::hours>(
                               stored->expires - start - std::chrono::hours(24 * 10))
                               .count();
            // The first save introduces the next key, the second makes it the current one.
            EXPECT_TRUE(co_await eventually([&] { return saved.all.size() >= 2; }));
            PELKO_CO_ASSERT(saved.all.size() >= 2);
            // The next key is saved before the hub hears of it.
            const identity::Device& introduced = saved.all[0];
            // While the hub is being told of the next key, the saved identity still runs on the
            // first one.
            EXPECT_EQ(introduced.key.public_key(), first_key);
            PELKO_CO_ASSERT(!introduced.next_key.is_zero());
            const DeviceKey next_key = introduced.next_key.public_key();
            const identity::Device& promoted = saved.all[1];
            EXPECT_EQ(promoted.key.public_key(), next_key);
            EXPECT_TRUE(promoted.next_key.is_zero());
            EXPECT_GT(promoted.expires, stored->expires);
            auto listed = devices->all();
            // The renewal changed the key of the one entry and did not add a second device.
            PELKO_CO_ASSERT(listed.size() == 1u);
            EXPECT_EQ(listed[0].key, next_key);
            EXPECT_EQ(listed[0].expires, promoted.expires);
            EXPECT_FALSE(devices->address_of(first_key)) << "the old key is cut off";
            // The link runs on the new key.
            EXPECT_EQ(co_await echo(link->local_addr(), "after"), "after");
            EXPECT_EQ(link->identity().key.public_key(), next_key);
            // The new expiry lies outside the window again and no next key is left, so later beats
            // save nothing.
            EXPECT_EQ(saved.all.size(), 2u);
            co_await link->close();
        },
        test_limit);
}

}  // namespace
}  // namespace pelko::link::devicelink
