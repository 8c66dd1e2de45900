// The hub form's control verbs on real stores, asked over the real control
// socket, with the mesh's part played by fixed hooks.

#include "hub_verbs.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <string>
#include <thread>

#include "json/read.hpp"
#include "statedir/statedir.hpp"
#include "tunnel/relay.hpp"

namespace control = pelko::link::control;
namespace devices = pelko::link::devices;
namespace invites = pelko::link::invites;
namespace program = pelko::link::program;
namespace statedir = pelko::link::statedir;
namespace tunnel = pelko::link::tunnel;
namespace asio = boost::asio;

namespace {

// Runs the hub's control verbs against real device and invite stores in a temporary state
// directory and compares whole reply lines byte for byte. The fixture starts the control server on
// a thread of its own and keeps one client connection, so a request passes through the socket, the
// server and the verb table before its reply is compared. The mesh hooks recognise devices by keys
// made of one repeated byte: key(1) is relayed with two streams, key(3) has one stream, and other
// keys have no path and no streams. The clock is the fixture's now_, which moves only when a test
// changes it, so expiry times can be written out as constants.
devices::DeviceKey key(std::uint8_t n) {
    devices::DeviceKey k;
    k.key.bytes.fill(n);
    return k;
}

// Repeats send() because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a
// closed peer into a failed assertion here instead of a SIGPIPE that would end the test program.
// The assertion leaves only this function, so the caller still goes on to read.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one byte at a time so that nothing after the line feed is consumed: no buffer is kept
// between calls, and extra bytes would be lost to the next one. End of input or an error gives
// nullopt, even after part of a line.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        if (::recv(fd, &c, 1, 0) <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

class HubVerbs : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/hub-verbs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        auto dir = statedir::open(base_ + "/state");
        ASSERT_TRUE(dir) << dir.error().text;
        dir_.emplace(std::move(*dir));
        now_ = *devices::parse_time("2026-06-01T12:00:00Z");
        // The store takes its time through this callback, so a later change of now_ also moves the
        // store's clock, as the revoke test relies on.
        auto store = devices::Store::open(*dir_, [this] { return now_; });
        ASSERT_TRUE(store);
        devices_ = std::move(*store);
        auto book = invites::Store::open(*dir_);
        ASSERT_TRUE(book);
        invites_ = std::move(*book);
        auto relay = tunnel::own_relay("relay.example.net");
        ASSERT_TRUE(relay);
        address_ = tunnel::address_on(*relay, tunnel::PrivateKey::generate(),
                                      tunnel::PresharedKey::generate())
                       .reveal();

        auto hub = std::make_shared<program::HubVerbs>();
        // The verbs get plain pointers, so the fixture keeps ownership and the stores must stay
        // alive until the server thread has been joined.
        hub->devices = devices_.get();
        hub->invites = invites_.get();
        hub->now = [this] { return now_; };
        hub->address = [this] { return tunnel::Address(address_); };
        hub->relay = [] { return std::string("ams"); };
        hub->relay_at = [] { return std::string("ams.relay.example.net:8443"); };
        hub->path_of = [](const devices::DeviceKey& k) {
            return k == key(1) ? program::MeshPath{"relayed", "ams"} : program::MeshPath{};
        };
        hub->streams_of = [](const devices::DeviceKey& k) {
            return k == key(1) ? 2 : k == key(3) ? 1 : 0;
        };
        // Captures a copy of streams_of, not hub itself, which would make the shared object own
        // itself. The sum covers the current and the next key: a device with key(2) renewed to
        // key(3) gives 0 + 1 = 1.
        hub->disconnect = [hub_streams = hub->streams_of](const devices::Device& d) {
            return hub_streams(d.key) + hub_streams(d.next_key);
        };

        auto fd = dir_->listen("control.sock");
        ASSERT_TRUE(fd);
        listener_ = std::make_shared<control::unix_socket::acceptor>(io_);
        // release() gives the descriptor to the acceptor, which closes it from here on; keeping it
        // in fd as well would close it twice.
        listener_->assign(control::unix_socket(), fd->release());
        stop_ = std::make_shared<control::Stop>(io_.get_executor());
        // The task is queued before the thread starts, so run() has work and does not return at
        // once. The null log means that internal failures of verbs show only as the general
        // "failed" reply.
        asio::co_spawn(io_, control::serve(stop_, listener_, program::hub_verbs(hub), nullptr),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        // The socket is already listening at this point, so the dial does not depend on how far
        // the server thread has come.
        auto client = statedir::dial(dir_->path(), "control.sock", std::chrono::seconds(5));
        ASSERT_TRUE(client);
        client_ = std::move(*client);
    }
    void TearDown() override {
        // The client goes first because the stop does not wake a connection that is waiting for a
        // request. With the client still open that read would stay pending, run() would not return
        // and the join below would hang.
        client_ = statedir::Fd();
        // Stop has no locks and belongs to its executor's thread, so the request is posted there
        // and not called from the test's thread.
        asio::post(io_, [this] { stop_->request(); });
        if (thread_.joinable()) {
            thread_.join();
        }
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // Sends one request and takes one reply, relying on the server to answer a connection's
    // requests in order. A closed connection gives "(closed)", which equals no expected JSON and
    // so shows up as a plain mismatch.
    std::string ask(const std::string& line) {
        send_all(client_.get(), line + "\n");
        return read_line(client_.get()).value_or("(closed)");
    }

    std::string base_;
    std::optional<statedir::Dir> dir_;
    devices::Time now_;
    std::unique_ptr<devices::Store> devices_;
    std::unique_ptr<invites::Store> invites_;
    // Kept as revealed text so that the hook can build a new Address at each call and the tests
    // can compare the text directly.
    std::string address_;
    asio::io_context io_;
    std::shared_ptr<control::unix_socket::acceptor> listener_;
    std::shared_ptr<control::Stop> stop_;
    std::thread thread_;
    statedir::Fd client_;
};

// Builds the exact refusal line. The texts go in unescaped, so a code or message with a quote, a
// backslash or one of the characters the server escapes would not match the real reply.
std::string refusal(const std::string& code, const std::string& message) {
    return R"({"ok":false,"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

TEST_F(HubVerbs, DevicesVerbs) {
    const std::string bad_args = refusal("bad_request", "the arguments of this verb are not valid");
    const std::string k1 = key(1).text();
    const std::string address = devices::address_text(devices::address_of(key(1)));
    struct Case {
        std::string request, reply;
    };
    // The cases are one sequence on one store, so their order matters: "desk" must be permitted
    // before the duplicate, the status count of 1 and the listing, and revoked before the key
    // counts as retired. Missing arguments are refused as malformed, while null passes as empty
    // texts and fails only for want of a key. The name " desk " comes back trimmed, and the expiry
    // is 180 days after the permit: 1 June to 28 November.
    const Case cases[] = {
        {R"({"verb":"devices.list"})", R"({"ok":true,"result":[]})"},
        {R"({"verb":"invites.list","args":"ignored"})", R"({"ok":true,"result":[]})"},
        {R"({"verb":"devices.permit"})", bad_args},
        {R"({"verb":"devices.permit","args":null})", refusal("no_key", "a device needs a key")},
        {R"({"verb":"devices.permit","args":{"key":")" + k1 + R"(","name":"a","more":""}})",
         bad_args},
        {R"({"verb":"devices.permit","args":{"key":"nodekey:zz","name":"a"}})", bad_args},
        {R"({"verb":"devices.permit","args":{"key":")" + k1 + R"(","name":"\t"}})",
         refusal("bad_name", "a device needs a name of 1 to 64 visible characters")},
        {R"({"verb":"devices.permit","args":{"key":")" + k1 + R"(","name":" desk "}})",
         R"({"ok":true,"result":null})"},
        {R"({"verb":"devices.permit","args":{"key":")" + k1 + R"(","name":"again"}})",
         refusal("device_known", "this key is already permitted")},
        {R"({"verb":"status","args":[1]})",
         R"({"ok":true,"result":{"role":"hub","relay":"ams","relayAt":"ams.relay.example.net:8443","devices":1}})"},
        {R"({"verb":"devices.list"})",
         R"({"ok":true,"result":[{"key":")" + k1 + R"(","fingerprint":")" + key(1).fingerprint() +
             R"(","name":"desk","address":")" + address +
             R"(","permitted":"2026-06-01T12:00:00Z","expires":"2026-11-28T12:00:00Z","streams":2,"path":"relayed","relay":"ams"}]})"},
        {R"({"verb":"devices.revoke","args":{"key":")" + k1 + R"("}})",
         R"({"ok":true,"result":{"streamsClosed":2}})"},
        {R"({"verb":"devices.revoke","args":{"key":")" + k1 + R"("}})",
         refusal("device_unknown",
                 "this key is not in the list of permitted devices; a device that renewed its key "
                 "has a new key (see devices.list)")},
        {R"({"verb":"devices.permit","args":{"key":")" + k1 + R"(","name":"back"}})",
         refusal("key_retired",
                 "this key was permitted before and has left the list; the device must make a new "
                 "key and join again")},
        {R"({"verb":"devices.revoke"})", bad_args},
        {R"({"verb":"relay.nope"})", refusal("unknown_verb", "no such verb")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.request), c.reply) << c.request;
    }
}

TEST_F(HubVerbs, RevokeCountsTheStreamsOfBothKeys) {
    ASSERT_TRUE(devices_->permit(devices::Device{key(2), "tablet"}));
    // Day 170 still lies inside the 180 days of the permit, so the device is renewed before it
    // expires.
    now_ += std::chrono::hours(24 * 170);
    ASSERT_TRUE(devices_->renew(key(2), key(3)));
    auto listed = json::parse(ask(R"({"verb":"devices.list"})"));
    ASSERT_TRUE(listed);
    // A reference into the parsed value, so listed must outlive it.
    const json::Object& device =
        *listed->if_object()->find("result")->if_array()->at(0).if_object();
    EXPECT_EQ(*device.find("nextFingerprint")->if_string(), key(3).fingerprint());
    // The mesh still knows nothing of key(2), so the path is "none" and the relay member is left
    // out altogether, not written as null.
    EXPECT_EQ(*device.find("path")->if_string(), "none");
    EXPECT_EQ(device.find("relay"), nullptr);
    // Revoking by the next key removes the whole device, and the one closed stream is the one
    // counted under key(3).
    EXPECT_EQ(ask(R"({"verb":"devices.revoke","args":{"key":")" + key(3).text() + R"("}})"),
              R"({"ok":true,"result":{"streamsClosed":1}})");
    EXPECT_EQ(devices_->count(), 0u);
}

TEST_F(HubVerbs, InvitesVerbs) {
    EXPECT_EQ(ask(R"({"verb":"address.show"})"), R"({"ok":true,"result":")" + address_ + R"("})");
    EXPECT_EQ(ask(R"({"verb":"invites.make","args":{"name":""}})"),
              refusal("bad_name", "a device needs a name of 1 to 64 visible characters"));
    EXPECT_EQ(ask(R"({"verb":"invites.make","args":{"name":"x","other":""}})"),
              refusal("bad_request", "the arguments of this verb are not valid"));
    EXPECT_EQ(ask(R"({"verb":"invites.cancel","args":{"id":"00000000"}})"),
              refusal("invite_not_open",
                      "no open invite has this key: it is used, expired, cancelled or wrong"));

    auto made = json::parse(ask(R"({"verb":"invites.make","args":{"name":"laptop"}})"));
    ASSERT_TRUE(made);
    const json::Object& result = *made->if_object()->find("result")->if_object();
    auto invite = invites::Invite::parse(*result.find("invite")->if_string());
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->hub().reveal(), address_);
    // The clock stands still, so the expiry is exactly 15 minutes after now_, and the listing
    // below must show the same text.
    const std::string expires = invites::local_time_text(now_ + std::chrono::minutes(15));
    EXPECT_EQ(*result.find("expires")->if_string(), expires);
    // The list names an invite by the fingerprint of its temporary public key, so the id can be
    // worked out from the invite itself and then used to cancel it.
    const std::string id = invite->temporary_key().public_key().fingerprint();
    EXPECT_EQ(ask(R"({"verb":"invites.list"})"), R"({"ok":true,"result":[{"id":")" + id +
                                                     R"(","name":"laptop","expires":")" + expires +
                                                     R"("}]})");
    EXPECT_EQ(ask(R"({"verb":"invites.cancel","args":{"id":")" + id + R"("}})"),
              R"({"ok":true,"result":null})");
    EXPECT_EQ(ask(R"({"verb":"invites.list"})"), R"({"ok":true,"result":[]})");
}

}  // namespace
