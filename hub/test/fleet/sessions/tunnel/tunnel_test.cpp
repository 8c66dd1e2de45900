// The `/tunnel` route end to end: the tunnel route behind the hub's own HTTP
// serving, npm's ws as the browser, and on the far side either a scripted
// gateway (a listener reading the hub with libs/guac-protocol, for what the
// real gateway never sends) or the built pelko-gateway with Xvnc or xrdp on
// a network-namespace host.

#include "fleet/sessions/tunnel/tunnel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/credentials/credentials.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/connection_test/peers.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/tickets.hpp"
#include "fleet/sessions/tunnel/relaying.hpp"
#include "fleet/trust/store.hpp"
#include "guac_protocol/decoder.hpp"
#include "runtime/task.hpp"
#include "support/inventory.hpp"
#include "support/loopback.hpp"
#include "support/relay_client.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/gateway.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::sessions::tunnel {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using credentials::secret::Secret;
using guac_protocol::Instruction;
using pelko::testing::Login;

// Outside the addresses network-namespace hosts take (up to .250).
constexpr const char* kDevice = "198.51.100.254";

// A step in the browser's script. The text goes in raw, so one message may hold several
// instructions or a malformed one.
json::object text(std::string t) {
    return json::object{{"text", std::move(t)}};
}
// Makes the script wait for a text from the hub, which ties the next step to something the hub has
// already done.
json::object until_text(std::string t) {
    return json::object{{"untilText", std::move(t)}};
}

// Encodes what the browser sends in a "blob". Three bytes become four characters, and a rest of
// one or two bytes is padded with "=": "hi" gives "aGk=".
std::string base64(std::string_view in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, the test also holds for an empty input, where size - 2 would wrap
    // around.
    for (; i + 2 < in.size(); i += 3) {
        // The cast to unsigned char comes first because a negative char would spread its sign bits
        // over the other two bytes.
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                           static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v =
            static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// One hub connection to the scripted gateway.
class Peer {
  public:
    // The descriptor is borrowed: the thread in ScriptedGateway accepts it and closes it after the
    // script.
    explicit Peer(int fd) : fd_(fd) {}

    // The next instruction from the hub within 10 s; none at its end.
    std::optional<Instruction> next() {
        // Loops until at least one whole instruction is decoded. One read may bring half an
        // instruction, which stays in the decoder, or several, which wait in pending_ for later
        // calls.
        while (pending_.empty()) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 s count for each read anew. A timeout and a poll error both come out as
            // "none", so a script cannot tell them from a closed connection.
            if (::poll(&p, 1, 10000) <= 0) {
                return std::nullopt;
            }
            char buf[8192];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                return std::nullopt;
            }
            // The raw bytes are kept before decoding, so bytes() also shows input that the decoder
            // then rejects.
            bytes_.append(buf, static_cast<std::size_t>(n));
            auto got = decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!got) {
                return std::nullopt;
            }
            for (auto& in : *got) {
                pending_.push_back(std::move(in));
            }
        }
        Instruction in = std::move(pending_.front());
        pending_.erase(pending_.begin());
        // Recorded when handed out, not when decoded: instructions still pending when a script
        // stops are missing from received(). A test that checks what the hub sent last therefore
        // lets its script drain().
        received_.push_back(in);
        return in;
    }
    // Reads until an instruction with `opcode`.
    std::optional<Instruction> until(std::string_view opcode) {
        // Skipped instructions are not lost: next() has recorded them, and the tests find "size"
        // and "timezone" that way.
        while (auto in = next()) {
            if (in->opcode == opcode) {
                return in;
            }
        }
        return std::nullopt;
    }
    // The outcome of the write is dropped on purpose; a hub that has closed already shows up at
    // the next read.
    void send(std::string_view bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
    // The handshake as the gateway plays it, offering `names`.
    std::optional<Instruction> handshake(std::vector<std::string> names, std::string after = {}) {
        // The gateway's half runs in a fixed order: wait for "select", offer the argument names,
        // wait for "connect", then say "ready". The returned "connect" holds the values in the
        // order of the names.
        if (!until("select")) {
            return std::nullopt;
        }
        // The version takes the first place among the names, which is why the expected "connect"
        // arguments begin with "VERSION_1_5_0" ahead of the values asked for.
        names.insert(names.begin(), "VERSION_1_5_0");
        send(guac_protocol::encode(Instruction("args", names)));
        auto connect = until("connect");
        // `after` goes out in the same write as "ready", so it can reach the hub in the read that
        // completes the handshake. The hub must relay it and not discard it with the handshake.
        send("5.ready,5.$test;" + after);
        return connect;
    }
    // Everything the hub sends until it closes.
    void drain() {
        // Also stops after 10 s of silence or at bytes that do not decode, since next() reports
        // both as the end.
        while (next()) {
        }
    }
    const std::vector<Instruction>& received() const { return received_; }
    const std::string& bytes() const { return bytes_; }

  private:
    int fd_;
    guac_protocol::Decoder decoder_;
    std::vector<Instruction> pending_;
    std::vector<Instruction> received_;
    std::string bytes_;
};

// A listener on the loopback that serves one hub connection with a script,
// then keeps what the hub sent.
class ScriptedGateway {
  public:
    // The socket listens before the thread starts, so address() is valid and a connection is
    // queued as soon as the constructor returns.
    explicit ScriptedGateway(std::function<void(Peer&)> script) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one and tests running side by side do
        // not collide. getsockname() then tells which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listen_, POLLIN, 0};
            // Bounds the wait for a hub that never connects. The thread then ends without setting
            // done_, and received() and bytes() return empty results once their own wait is over.
            if (::poll(&p, 1, 30000) <= 0) {
                return;
            }
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            Peer peer(fd);
            // Runs without the lock, so a script that waits long does not hold up anything but the
            // readers of its result.
            script(peer);
            // The results are copied and done_ is set under the same lock, so a waiting test sees
            // all of it or nothing. The connection closes only now: a script that returns at once
            // therefore plays a gateway that hangs up.
            std::lock_guard lock(mu_);
            received_ = peer.received();
            bytes_ = peer.bytes();
            ::close(fd);
            done_ = true;
            cv_.notify_all();
        });
    }
    ~ScriptedGateway() {
        ::shutdown(listen_, SHUT_RDWR);
        // Joined before the listener is closed and the members go away, because the thread uses
        // both.
        thread_.join();
        ::close(listen_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits (at most 20 s) for the script to end; what the hub sent.
    std::vector<Instruction> received() {
        std::unique_lock lock(mu_);
        // The predicate covers a script that ended before the call and wakeups without cause. If
        // the 20 s run out, whatever is there is returned, which is an empty list.
        cv_.wait_for(lock, 20s, [&] { return done_; });
        return received_;
    }
    std::string bytes() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 20s, [&] { return done_; });
        return bytes_;
    }

  private:
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_, together with received_ and bytes_.
    bool done_ = false;
    std::vector<Instruction> received_;
    std::string bytes_;
};

// Counts in the raw bytes, so it sees every "disconnect" that arrived, decoded or not. The search
// moves on by one character, so overlapping matches would count too.
std::size_t count_of(const std::string& bytes, std::string_view what) {
    std::size_t n = 0;
    for (auto at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Gives the first match only. The pointer leads into `list`, so callers keep their copy of the
// received instructions alive while they use it.
const Instruction* find(const std::vector<Instruction>& list, std::string_view opcode) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Instruction& in) { return in.opcode == opcode; });
    return it == list.end() ? nullptr : &*it;
}

// Xvnc (TigerVNC) on port 5900 of a network-namespace host.
class VncHost {
  public:
    // Starts the server and waits until it really answers. It does not throw on a timeout:
    // display_ just stays empty, and tests ask running() before they go on.
    explicit VncHost(const std::string& password) {
        folder_ = host_.run("mktemp -d /tmp/pelko-vnchost-XXXXXX").output;
        // The command's output ends with a newline, which would break the paths built from it.
        folder_.erase(folder_.find_last_not_of("\n") + 1);
        std::string security = "-SecurityTypes None";
        if (!password.empty()) {
            // vncpasswd -f reads the plain password from its input and writes the form that Xvnc's
            // -PasswordFile expects. An empty password skips this and leaves the desktop without a
            // sign-in.
            host_.run("printf '%s\\n' '" + password + "' | vncpasswd -f > " + folder_ + "/passwd");
            security = "-SecurityTypes VncAuth -PasswordFile " + folder_ + "/passwd";
        }
        // With -displayfd the server picks a free display and writes its number to descriptor 3,
        // here a file in the folder. No display number has to be agreed on beforehand.
        pid_ = host_.spawn(std::string(pelko::testing::own_keymap_folder) +
                           "exec Xvnc -displayfd 3 -geometry 640x480 -depth 24 -rfbport 5900 "
                           "-nolisten tcp -AlwaysShared " +
                           security + " 3>" + folder_ + "/display");
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            const auto shown = host_.run("cat " + folder_ + "/display").output;
            // Both conditions are needed. The newline shows that the number was written
            // completely, and the trial connection shows that port 5900 takes connections.
            if (shown.find('\n') != std::string::npos &&
                host_.run("bash -c 'exec 3<>/dev/tcp/" + host_.address() + "/5900'").status == 0) {
                display_ = ":" + shown.substr(0, shown.find('\n'));
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~VncHost() {
        // The server is stopped first because it uses the folder that is removed next.
        kill();
        host_.run("rm -rf " + folder_);
    }
    // True once the constructor has seen the desktop answer. It does not notice a later kill().
    bool running() const { return !display_.empty(); }
    const std::string& address() const { return host_.address(); }
    pelko::testing::CommandResult x(const std::string& command) const {
        return host_.run("DISPLAY=" + display_ + " " + command);
    }
    // May be called twice: a test kills the desktop in mid-session and the destructor calls it
    // again. Resetting pid_ keeps the second call from stopping a process that took over the
    // number.
    void kill() {
        if (pid_ > 0) {
            host_.stop(pid_);
            pid_ = -1;
        }
    }

  private:
    pelko::testing::NetnsHost host_;
    pid_t pid_ = -1;
    std::string folder_;
    std::string display_;
};

// The pieces are used in a set order: prepare the device by SQL, serve() the route with a gateway
// address, start() a session for its ticket, play a script() against the served port, then wait
// for the session's end among the live changes.
class TunnelSessions : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        // The base must come first, since the site and the device are written to the database it
        // sets up.
        SignedInApi::SetUp();
        site_ = inv::add_site(db(), "lab", "198.51.100.0/24");
        fresh_device();
    }

    // A new device at kDevice with VNC on, the one the test works with.
    void fresh_device() {
        inv::DeviceSeed seed;
        seed.host = kDevice;
        // The counter gives every device its own name. A test that deletes a device or changes its
        // settings can then simply take a new one, and device_ always means the latest.
        device_ = inv::add_device(db(), *site_, "desk-" + std::to_string(++devices_), seed);
        sql("update devices.vnc_settings set enabled = true where device_id = '" +
            device_.to_string() + "'");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    // Runs with the owner's login, so tests can change rows directly, past the checks of the API.
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // The password is bound to the device and to the host it was entered for. A test that moves
    // the device to another address must pass that address, or the opening is refused.
    asio::awaitable<void> store_password(
        std::string password, std::string host = kDevice,
        credentials::password::Protocol protocol = credentials::password::Protocol::Vnc) {
        auto conn = co_await hub_.pool().acquire();
        EXPECT_TRUE(conn.has_value());
        credentials::DeviceBinding binding(device_, std::move(host));
        // `binding` lives in this coroutine's frame, so it is still there for the whole time the
        // call is suspended.
        auto stored = co_await credentials::store_password(*conn, *hub_.vault(), binding, protocol,
                                                           Secret(password));
        EXPECT_TRUE(stored.has_value());
    }

    // The device's one accepted RDP certificate from now on.
    asio::awaitable<void> accept_certificate(std::string fingerprint) {
        // Emptied first so that exactly one certificate is on record, whatever an earlier round
        // accepted.
        sql("delete from trust.server_certificates");
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        trust::ServerCertificate certificate;
        certificate.fingerprint_sha256 = std::move(fingerprint);
        certificate.first_seen_at = trust::StoredTime{std::chrono::seconds(1'700'000'000)};
        const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
        auto put =
            co_await trust::put_server_certificate(*tx, std::move(certificate), device_, who);
        EXPECT_TRUE(put.has_value());
        // Without the commit the session's own database connection would not see the certificate.
        EXPECT_TRUE((co_await tx->commit()).has_value());
    }

    std::unique_ptr<test_support::Loopback> serve(asio::any_io_executor ex, std::string gateway,
                                                  Limits limits = {}) {
        Route route(hub_.vault(), std::move(gateway), "/srv/drives", *hub_.dependencies().live,
                    hub_.pool(), hub_.bus(), hub_.shared_clock(), limits);
        // Set before the route is moved into a shared const object, after which it can no longer
        // be changed.
        route.gateway_secret = gateway_secret_;
        auto settings = std::make_shared<const Route>(std::move(route));
        // Kept for the test that calls Route::open directly, without HTTP in between.
        settings_ = settings;
        http::Router router;
        // Both paths share one set of settings. The lambda holds a shared pointer of its own, so
        // the route outlives this function along with the router.
        router.get("/tunnel", [settings](http::Request& request) {
            return upgrade::open<Route>(settings, request);
        });
        router.get("/terminal", [settings](http::Request& request) {
            return upgrade::open<Route>(settings, request);
        });
        return std::make_unique<test_support::Loopback>(ex, std::move(router));
    }

    struct Ticket {
        std::string session;
        std::string token;
    };

    // Marks a started session's ticket as one after a Wake-on-LAN packet.
    void woken(const Ticket& ticket) {
        const auto& live = *hub_.dependencies().live;
        auto pending = live.withdraw(*ids::SessionId::parse(ticket.session));
        ASSERT_TRUE(pending.has_value());
        pending->wake_sent = true;
        ASSERT_TRUE(live.issue(*tickets::hash_of(ticket.token), std::move(*pending)));
    }

    // Starts a session through the API as a signed-in operator would. The size 1024 by 768 and the
    // time zone given here come back in the handshake the gateway sees.
    asio::awaitable<Ticket> start(std::string protocol = "VNC") {
        json::object vars{
            {"i", json::object{{"deviceId", device_.to_string()},
                               {"protocol", protocol},
                               {"display", json::object{{"widthPx", 1024},
                                                        {"heightPx", 768},
                                                        {"timezone", "Europe/Berlin"}}}}}};
        std::string query(
            "mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId token } }");
        const test_support::Headers headers(bearer_);
        auto posting = hub_.post(std::move(query), std::move(vars), headers);
        auto answer = co_await std::move(posting);
        // Any missing level gives a null pointer, so an answer that is not JSON fails the
        // expectation below with its body instead of throwing here.
        const auto* data =
            answer.json.is_object() ? answer.json.as_object().if_contains("data") : nullptr;
        EXPECT_TRUE(data != nullptr && data->is_object()) << answer.body;
        // An ASSERT macro contains a plain return, which a coroutine does not allow. The
        // expectation therefore only records the failure, and this line has to leave by itself,
        // with an empty ticket.
        if (data == nullptr || !data->is_object()) {
            co_return Ticket{};
        }
        const auto& t = data->at("startSession");
        co_return Ticket{std::string(t.at("sessionId").as_string()),
                         std::string(t.at("token").as_string())};
    }

    // Ends the session through the API, the way an operator does from outside the tunnel. The
    // answer is not checked; the caller looks at the reason the session ends with.
    asio::awaitable<void> end_session(std::string session) {
        std::string query = "mutation { endSession(id: \"" + session + "\") { id } }";
        auto posting = post(std::move(query));
        (void)co_await std::move(posting);
    }

    static json::object script(unsigned short port, const Ticket& ticket, json::array steps,
                               std::string path = "/tunnel") {
        // Offers the "guacamole" subprotocol, which the hub is expected to confirm in the upgrade.
        auto s = test_support::relay_script(port, path, ticket.token, std::move(steps),
                                            json::array{"guacamole"});
        s["limit"] = 40000;
        return s;
    }

    static std::vector<std::string> texts(json::object& seen) {
        std::vector<std::string> out;
        // The entry may be missing, for example when the upgrade was refused. The result is then
        // an empty list.
        if (seen["texts"].is_array()) {
            for (const auto& t : seen["texts"].as_array()) {
                out.emplace_back(t.as_string());
            }
        }
        return out;
    }

    // Compares whole messages, not parts. It finds an instruction only if the hub sent it as a
    // message of its own.
    static bool holds(const std::vector<std::string>& list, std::string_view what) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& t) { return t == what; });
    }

    std::optional<ids::SiteId> site_;
    ids::DeviceId device_;
    // Counts the devices added so far, only to number their names.
    int devices_ = 0;
    std::shared_ptr<const Route> settings_;
    // What the hub sends a real gateway first; the scripted ones want none.
    std::shared_ptr<const credentials::secret::Secret> gateway_secret_;
};

// The first message is the tunnel's id: the empty opcode and a UUIDv7.
void expect_tunnel_id(const std::vector<std::string>& seen) {
    ASSERT_FALSE(seen.empty());
    const std::string& first = seen.front();
    // Six characters for "0.,36.", then the 36 of the UUID and the closing semicolon, 43 in all.
    // The exact length also shows that no other instruction shares the message.
    ASSERT_EQ(first.size(), 6u + 36 + 1) << first;
    EXPECT_EQ(first.substr(0, 6), "0.,36.");
    EXPECT_EQ(first.back(), ';');
    // In a UUID's text the version digit follows eight digits, a hyphen, four digits and another
    // hyphen, so it is at position 14 of the UUID and 20 of the message.
    EXPECT_EQ(first[6 + 14], '7') << first;  // the version digit
}

TEST_F(TunnelSessions, OpeningFailuresAnswer503AndSayWhyInTheLog) {
    // A row with a null gateway function runs against an address where nothing listens. For the
    // rows that fail on the device's data, the address does not matter.
    struct Case {
        const char* name;
        std::string before;                  // SQL between the start and the request
        std::function<void(Peer&)> gateway;  // none: nothing listens
        std::string logged;
        Limits limits;
    };
    Limits quick;
    // Only the row with the silent gateway uses this, so that its timeout takes about a second;
    // the others keep the default limits.
    quick.hand_over = 1s;
    const std::vector<Case> cases = {
        {"nothing listens", "", nullptr, "the gateway cannot be reached", {}},
        {"a refused handshake",
         "",
         [](Peer& p) {
             p.until("select");
             p.send("5.error,7.Refused,3.519;");
         },
         "the gateway refused the handshake (status Some(519))",
         {}},
        {"a refusal without status",
         "",
         [](Peer& p) {
             p.until("select");
             p.send("5.error,7.Refused;");
         },
         "the gateway refused the handshake (status None)",
         {}},
        {"closed after select",
         "",
         [](Peer& p) { p.until("select"); },
         "the gateway closed the connection during the handshake",
         {}},
        {"undecodable bytes",
         "",
         [](Peer& p) {
             p.until("select");
             p.send("4.args,x;");
         },
         "the gateway sent bytes that do not decode",
         {}},
        {"an old version",
         "",
         [](Peer& p) {
             p.until("select");
             p.send("4.args,13.VERSION_1_4_9;");
         },
         "the gateway broke the handshake",
         {}},
        {"silence", "",
         [](Peer& p) {
             p.until("select");
             p.drain();
         },
         "the gateway handshake did not finish in time", quick},
        {"VNC turned off",
         "update devices.vnc_settings set enabled = false",
         nullptr,
         "the protocol is turned off for the device",
         {}},
        {"the device deleted",
         "delete from devices.devices",
         nullptr,
         "the device no longer exists",
         {}},
        // A test host's inner address, which no interface of the hub's
        // namespace holds: the hub refuses its own addresses, and the
        // benches' device link holds 198.51.100.253 on this side.
        {"a password for another host",
         "update devices.devices set host = '198.51.100.250'",
         nullptr,
         "the stored password was entered for another host of the device",
         {}},
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Subscribed before any session starts, so no session's end can slip by before the test
        // waits for it.
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            // The last rows turn VNC off, delete the device or change its host, so each row begins
            // with an untouched one.
            fresh_device();
            // Bound to kDevice. This is harmless until the last row changes the host, and then it
            // is the very cause of the failure.
            co_await store_password("pw");
            std::optional<ScriptedGateway> gateway;
            std::string address = "127.0.0.1:1";
            if (c.gateway) {
                gateway.emplace(c.gateway);
                address = gateway->address();
            }
            auto served = serve(ex, address, c.limits);
            // The session is started while the device is still in order. The SQL below then
            // changes it, so the failure arises when the tunnel opens and not in startSession.
            auto ticket = co_await start();
            if (!c.before.empty()) {
                // The settings table refers to the device by "device_id" while the devices table
                // has it as "id". The clause limits the change to this row's device.
                sql(c.before + " where " +
                    (c.before.find("vnc_settings") != std::string::npos ? "device_id" : "id") +
                    " = '" + device_.to_string() + "'");
            }
            // Created after the start, so it holds only what the opening logs.
            events::process_log::Capture log("warn");
            auto playing = test_support::play_relay_client(script(served->port(), ticket, {}));
            auto seen = co_await std::move(playing);
            // The refusal comes as a plain HTTP answer, before any WebSocket exists. The browser
            // learns no cause from it; that is only in the log.
            EXPECT_EQ(seen["status"], 503) << c.name << ": " << json::serialize(seen);
            auto ending = test_support::session_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            EXPECT_EQ(reason, EndReason::GatewayError) << c.name;
            const auto lines = log.lines();
            // All three parts must be in the same line. Otherwise the cause could come from one
            // line and the session's id from another.
            const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find("the tunnel did not open") != std::string::npos &&
                       l.find(c.logged) != std::string::npos &&
                       l.find(ticket.session) != std::string::npos;
            });
            std::string all;
            for (const auto& l : lines) {
                all += l + "\n";
            }
            EXPECT_TRUE(told) << c.name << ":\n" << all;
        }
    });
}

TEST_F(TunnelSessions, TicketsOfOtherRoutesAndProtocolsAreRefused) {
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Nothing listens at this address, and neither part of the test should get as far as
        // connecting.
        auto served = serve(ex, "127.0.0.1:1");
        // An SSH ticket is for /terminal only.
        {
            // An accepted host key is put on record for the device before the SSH session is
            // started.
            auto tx = co_await hub_.pool().begin();
            EXPECT_TRUE(tx.has_value());
            const trust::StoredTime seen{std::chrono::seconds(1'700'000'000)};
            trust::HostKey accepted{
                *trust::public_key::PublicKey::from_base64(
                    "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"),
                seen};
            const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
            auto put = co_await trust::put_host_key(*tx, std::move(accepted), device_, who, seen);
            EXPECT_TRUE(put.has_value());
            EXPECT_TRUE((co_await tx->commit()).has_value());
        }
        auto ssh = co_await start("SSH");
        auto playing = test_support::play_relay_client(script(served->port(), ssh, {}));
        auto seen = co_await std::move(playing);
        // 403 and not 503: the ticket is turned away for its route before an opening is tried.
        EXPECT_EQ(seen["status"], 403);
        // The opening itself refuses one that reached it.
        events::process_log::Capture log("warn");
        // A ticket made by hand goes straight to Route::open, past the check that gave the 403.
        // This reaches the second check, inside the opening.
        live::PendingTicket ticket;
        ticket.session = ids::SessionId::make();
        ticket.device = device_;
        ticket.protocol = Protocol::Ssh;
        auto opening = Route::open(settings_, ticket);
        auto opened = co_await std::move(opening);
        EXPECT_FALSE(opened.has_value());
        // Leaves if the opening did succeed, because error() may only be read from a failed
        // result.
        if (opened) {
            co_return;
        }
        EXPECT_EQ(opened.error().reason, EndReason::GatewayError);
        const auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("the ticket is for a protocol the Guacamole tunnel does not serve") !=
                   std::string::npos;
        }));
    });
}

TEST_F(TunnelSessions, RdpWithoutAnAcceptedCertificateDoesNotOpen) {
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Ignoring the certificate lets the RDP session start with none accepted. The setting is
        // taken back after the start, so the opening finds a device that must be checked and has
        // nothing to check against.
        sql("update devices.rdp_settings set enabled = true, ignore_certificate = true");
        auto served = serve(ex, "127.0.0.1:1");
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start("RDP");
        sql("update devices.rdp_settings set ignore_certificate = false");
        events::process_log::Capture log("warn");
        auto playing = test_support::play_relay_client(script(served->port(), ticket, {}));
        auto seen = co_await std::move(playing);
        // No accepted certificate means no WebSocket at all. An accepted certificate that differs
        // is handled otherwise: the socket opens and carries an error message.
        EXPECT_EQ(seen["status"], 503);
        auto ending = test_support::session_end(changes, ticket.session);
        EXPECT_EQ(co_await std::move(ending), EndReason::GatewayError);
        const auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("no server certificate is accepted for the device") != std::string::npos;
        }));
    });
}

TEST_F(TunnelSessions, TheHandshakeCarriesTheDeviceAndWhatCameWithReadyIsRelayedFirst) {
    ScriptedGateway gateway([](Peer& p) {
        // The two instructions after "ready" go out together with it. They stand for a gateway
        // that starts drawing at once.
        p.handshake({"hostname", "port", "password", "username", "disable-paste"},
                    "4.sync,4.1234;4.size,1.0,3.640,3.480;");
        p.drain();
    });
    with_hub([&]() -> asio::awaitable<void> {
        co_await store_password("s3cret");
        sql("update devices.vnc_settings set port = 5901");
        sql("update devices.devices set transfer_paste = false");
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex, gateway.address());
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // Waits for three messages: the tunnel's id and the two instructions. Only then does the
        // browser leave, so none of them can be cut off by the end.
        json::array steps{json::object{{"texts", 3}}, text("10.disconnect;")};
        auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
        auto seen = co_await std::move(playing);
        EXPECT_EQ(seen["status"], 101);
        EXPECT_EQ(seen["protocol"], "guacamole");
        const auto got = texts(seen);
        expect_tunnel_id(got);
        EXPECT_GE(got.size(), 3u);
        // The expectation above does not stop a coroutine, so the indexes below need this guard.
        if (got.size() < 3) {
            co_return;
        }
        // What arrived from the gateway in one piece reaches the browser as one message for each
        // instruction, in the same order and after the tunnel's id.
        EXPECT_EQ(got[1], "4.sync,4.1234;");
        EXPECT_EQ(got[2], "4.size,1.0,3.640,3.480;");
        EXPECT_EQ(seen["close"], 1000);
        auto ending = test_support::session_end(changes, ticket.session);
        EXPECT_EQ(co_await std::move(ending), EndReason::Operator);
    });
    const auto received = gateway.received();
    ASSERT_NE(find(received, "select"), nullptr);
    EXPECT_EQ(find(received, "select")->args, std::vector<std::string>{"vnc"});
    ASSERT_NE(find(received, "size"), nullptr);
    // Width and height are those given to startSession. No density was given there, and 96 is what
    // the hub fills in.
    EXPECT_EQ(find(received, "size")->args, (std::vector<std::string>{"1024", "768", "96"}));
    EXPECT_EQ(find(received, "timezone")->args, std::vector<std::string>{"Europe/Berlin"});
    ASSERT_NE(find(received, "connect"), nullptr);
    // The values stand in the order the gateway offered the names: version, hostname, port,
    // password, username, disable-paste. The user name is not set and goes as an empty value,
    // since leaving it out would move "true" into the wrong place.
    EXPECT_EQ(find(received, "connect")->args,
              (std::vector<std::string>{"VERSION_1_5_0", kDevice, "5901", "s3cret", "", "true"}));
    // The browser's disconnect went on once, and the hub wrote none of its own.
    EXPECT_EQ(count_of(gateway.bytes(), "10.disconnect;"), 1u);
}

TEST_F(TunnelSessions, TheFilterStandsBetweenBrowserAndGateway) {
    // U+1F600 lies outside the 16-bit range: it is one character to the gateway but two units in a
    // JavaScript string, so the length prefix 1 would not fit in the browser. The test expects
    // U+FFFD in its place.
    const std::string smile = "\xF0\x9F\x98\x80";
    ScriptedGateway gateway([&](Peer& p) {
        p.handshake({"hostname", "port"});
        // The browser's key comes after a paste the hub drops (paste is off).
        p.until("key");
        // A whole download in one write: the opening, its data and its end. Downloads are off, so
        // none of it may reach the browser.
        p.send("4.file,1.7,10.text/plain,5.a.txt;4.blob,1.7,4.AAAA;3.end,1.7;");
        p.send("4.name,1." + smile + ";");
        // The refusal's ack and the rebuilt size, in either order.
        bool ack = false;
        bool size = false;
        // Stops when both have arrived, whatever their order, or when the connection ends. The
        // handshake has already consumed its own "size", so the one seen here is the browser's.
        while (!ack || !size) {
            auto in = p.next();
            if (!in) {
                break;
            }
            ack = ack || in->opcode == "ack";
            size = size || in->opcode == "size";
        }
        // Sent last because an "error" ends the session; anything after it would not be looked at.
        p.send("5.error,13.secret detail,3.769;");
        p.drain();
    });
    with_hub([&]() -> asio::awaitable<void> {
        sql("update devices.devices set transfer_download = false, transfer_paste = false");
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex, gateway.address());
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // The ping is answered by the hub itself. The clipboard stream is dropped, and the key
        // behind it shows the gateway that the paste is over. Of the two sizes the first has a
        // width of 0 and is ignored, while the second goes on as 800 by 600.
        json::array steps{
            json::object{{"texts", 1}},
            text("0.,4.ping,3.123;"),
            until_text("0.,4.ping,3.123;"),
            text("9.clipboard,1.2,10.text/plain;4.blob,1.2,4.aGk=;3.end,1.2;3.key,2.65,1.1;"),
            text("4.size,1.0,3.600;4.size,4.0800,3.600;"),
        };
        auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
        auto seen = co_await std::move(playing);
        const auto got = texts(seen);
        expect_tunnel_id(got);
        EXPECT_TRUE(holds(got, "0.,4.ping,3.123;"));
        EXPECT_TRUE(holds(got, "4.name,1.\xEF\xBF\xBD;"));
        EXPECT_TRUE(holds(got, "5.error,18.Aborted. See logs.,3.769;"));
        // Searches inside every message, so a leak would also be found within a longer text.
        for (const auto& t : got) {
            EXPECT_EQ(t.find("4.file"), std::string::npos) << t;
            EXPECT_EQ(t.find("4.blob"), std::string::npos) << t;
            EXPECT_EQ(t.find("secret detail"), std::string::npos) << t;
        }
        // A refused sign-in closes the socket with 1011, after the browser has had the error with
        // its text replaced.
        EXPECT_EQ(seen["close"], 1011);
        auto ending = test_support::session_end(changes, ticket.session);
        EXPECT_EQ(co_await std::move(ending), EndReason::AuthFailed);
        // The refusal must be recorded in the event log once, not once for every instruction that
        // followed.
        EXPECT_EQ(sql("select count(*) from events.event_log where message = "
                      "'The device refused the VNC sign-in.'"),
                  "1");
    });
    const auto received = gateway.received();
    const Instruction* ack = find(received, "ack");
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->args,
              (std::vector<std::string>{"7", "Download is turned off for this device.", "771"}));
    EXPECT_EQ(find(received, "clipboard"), nullptr);
    EXPECT_EQ(find(received, "blob"), nullptr);
    // The ping has an empty opcode. Finding none here shows that the hub kept it to itself.
    EXPECT_EQ(find(received, ""), nullptr);
    const Instruction* size = find(received, "size");
    ASSERT_NE(size, nullptr);
    // The first `size` is the handshake's; the browser's rebuilt one follows.
    std::vector<const Instruction*> sizes;
    for (const auto& in : received) {
        if (in.opcode == "size") {
            sizes.push_back(&in);
        }
    }
    // Two sizes and not three: the handshake's and the valid one from the browser. The size with
    // width 0 never reached the gateway.
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[1]->args, (std::vector<std::string>{"800", "600"}));
    // The browser sent no "disconnect" this time, so the one counted here is the hub's own
    // farewell to the gateway.
    EXPECT_EQ(count_of(gateway.bytes(), "10.disconnect;"), 1u);
}

TEST_F(TunnelSessions, RefusedBrowserInputEndsAsAProtocolError) {
    struct Case {
        const char* name;
        json::object step;
    };
    // Most rows put a valid key press behind the bad instruction, in the same message. If the hub
    // skipped the bad one and went on, the key would arrive at the gateway. The binary row holds a
    // valid instruction, so only the message type can be the fault.
    const std::vector<Case> cases = {
        {"a blob on a stream never opened", text("4.blob,1.9,4.AAAA;3.key,2.65,1.1;")},
        {"a password nobody asked for",
         text("4.argv,1.1,10.text/plain,8.password;3.key,2.65,1.1;")},
        {"undecodable bytes", text("3.key,x;")},
        {"a binary message", json::object{{"binary", "3.key,2.65,1.1;"}}},
        {"a stream index of 512", text("9.clipboard,3.512,10.text/plain;3.key,2.65,1.1;")},
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            // A new gateway for each row, since one serves a single connection. It drains, so that
            // the hub's closing "disconnect" is recorded too.
            ScriptedGateway gateway([](Peer& p) {
                p.handshake({"hostname"});
                p.drain();
            });
            auto served = serve(ex, gateway.address());
            auto ticket = co_await start();
            // Waiting for the tunnel's id first makes sure the relay is running when the bad input
            // arrives.
            json::array steps{json::object{{"texts", 1}}, c.step};
            auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(seen["close"], 1002) << c.name << ": " << json::serialize(seen);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::ProtocolError) << c.name;
            const auto received = gateway.received();
            // Nothing from the refused message went on, not even its valid part.
            EXPECT_EQ(find(received, "key"), nullptr) << c.name;
            EXPECT_EQ(count_of(gateway.bytes(), "10.disconnect;"), 1u) << c.name;
        }
    });
}

TEST_F(TunnelSessions, KeepAliveIdleAndTheEndsOfEitherSide) {
    Limits quick;
    // The two limits are far apart, so the "nop" is due about ten times before the browser counts
    // as idle. The first row can thus show the keep-alive and the timeout in one run.
    quick.keep_alive = 200ms;
    quick.client_idle = 2s;
    // The process id keeps test processes that run at the same time from seeing each other's file.
    const std::string relayed = "/tmp/pelko-tunnel-relayed-" + std::to_string(::getpid());
    struct Case {
        const char* name;
        std::function<void(Peer&)> gateway;
        json::array steps;
        int close;
        EndReason reason;
        // Only the last row sets this. The test then ends the session through the API while the
        // browser is still connected.
        bool ended_by_operator = false;
    };
    // The second script returns right after the handshake, and that closes the connection without
    // a "disconnect". The third sends one instead. Both must look the same to the browser: close
    // code 1000 and the reason RemoteClosed.
    const std::vector<Case> cases = {
        {"a silent gateway, then a silent browser",
         [](Peer& p) {
             p.handshake({"hostname"});
             p.drain();
         },
         {until_text("3.nop;")},
         4002,
         EndReason::Timeout},
        {"the gateway's end of stream",
         [](Peer& p) { p.handshake({"hostname"}); },
         {},
         1000,
         EndReason::RemoteClosed},
        {"the gateway's disconnect",
         [](Peer& p) {
             p.handshake({"hostname"}, "10.disconnect;");
             p.drain();
         },
         {},
         1000,
         EndReason::RemoteClosed},
        {"the operator's end",
         [](Peer& p) {
             p.handshake({"hostname"});
             p.drain();
         },
         {json::object{{"texts", 1}}, json::object{{"touch", relayed}}},
         1000,
         EndReason::Operator,
         true},
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            ScriptedGateway gateway(c.gateway);
            auto served = serve(ex, gateway.address(), quick);
            auto ticket = co_await start();
            // Runs beside this coroutine, because the operator's end has to happen while the
            // browser's script is still playing.
            auto client = runtime::spawn(
                ex, test_support::play_relay_client(script(served->port(), ticket, c.steps)));
            if (c.ended_by_operator) {
                // Once the relay runs: the browser has its first message.
                for (int i = 0; i < 2000 && ::access(relayed.c_str(), F_OK) != 0; ++i) {
                    // At most 2000 turns of 10 ms, so a browser that never gets its message delays
                    // the test by about 20 s and does not hang it.
                    co_await runtime::sleep_for(10ms);
                }
                co_await end_session(ticket.session);
            }
            auto joined = co_await client.join();
            EXPECT_TRUE(joined.has_value());
            // There is no transcript to look at if the client's task failed, so the test leaves
            // here.
            if (!joined) {
                co_return;
            }
            json::object seen = std::move(*joined);
            EXPECT_EQ(seen["close"], c.close) << c.name << ": " << json::serialize(seen);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), c.reason) << c.name;
        }
    });
    ::unlink(relayed.c_str());
}

// The RDP certificate read before the gateway is contacted, against the
// stand-in that answers with extended CredSSP and its own certificate.
TEST_F(TunnelSessions, RdpChecksTheCertificateFirstAndHandsOnTheSecurityTheDeviceChose) {
    // Creating a network namespace and serving on its port needs root; without it the test is
    // skipped.
    PELKO_SKIP_UNLESS_ROOT();
    namespace peers = connection_test::peers;
    trust::test::Scratch dir("pelko-tunnel-rdp");
    peers::make_certificate(dir);
    pelko::testing::NetnsHost host;
    // A negotiation response selecting 0x8, then TLS with the certificate.
    peers::answer(host, 3389, "after-request",
                  "03000013"
                  "0ed00000123400"
                  "0200080008000000",
                  dir.path("requests"), dir.path("cert.pem"), dir.path("key.pem"));
    const std::string presented = peers::openssl_fingerprint(dir.path("cert.pem"));
    std::string other = presented;
    // Changes the first digit to one that is certain to differ: "a" becomes "b", anything else
    // becomes "a". The result still has the form of a fingerprint.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    // Serves one connection only. That is enough, because the round with the changed certificate
    // must end before the hub contacts a gateway.
    ScriptedGateway gateway([](Peer& p) {
        p.handshake({"hostname", "security", "cert-fingerprints", "ignore-cert"});
        p.drain();
    });
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto changes = hub_.dependencies().live->subscribe();
        sql("update devices.devices set host = '" + host.address() + "'");
        // The device leaves the choice of security open, so what the gateway is told comes from
        // the server's answer.
        sql("update devices.rdp_settings set enabled = true, security = 'any'");
        for (const std::string& accepted : {other, presented}) {
            {
                // Removes the certificate of the round before, so that the presented one is
                // compared with a single accepted one.
                sql("delete from trust.server_certificates");
                auto tx = co_await hub_.pool().begin();
                EXPECT_TRUE(tx.has_value());
                trust::ServerCertificate certificate;
                certificate.fingerprint_sha256 = accepted;
                certificate.first_seen_at = trust::StoredTime{std::chrono::seconds(1'700'000'000)};
                const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
                auto put = co_await trust::put_server_certificate(*tx, std::move(certificate),
                                                                  device_, who);
                EXPECT_TRUE(put.has_value());
                EXPECT_TRUE((co_await tx->commit()).has_value());
            }
            const bool changed = accepted == other;
            // A changed certificate never reaches the gateway: nothing
            // listens at its address then.
            auto served = serve(ex, changed ? std::string("127.0.0.1:1") : gateway.address());
            auto ticket = co_await start("RDP");
            json::array steps{json::object{{"texts", 1}}, text("10.disconnect;")};
            auto playing = test_support::play_relay_client(
                script(served->port(), ticket, changed ? json::array{} : steps));
            auto seen = co_await std::move(playing);
            // The upgrade succeeds in both rounds. With a changed certificate it has to, since the
            // browser is told by an instruction on the open socket.
            EXPECT_EQ(seen["status"], 101) << json::serialize(seen);
            auto ending = test_support::session_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            if (changed) {
                // This error is the only message: not even the tunnel's id is sent, because no
                // tunnel was opened.
                EXPECT_EQ(texts(seen),
                          std::vector<std::string>{"5.error,19.Certificate changed,3.771;"});
                // Close code 4003 and a reason of its own set this apart from a gateway error.
                EXPECT_EQ(seen["close"], 4003);
                EXPECT_EQ(reason, EndReason::ServerCertificateMismatch);
            } else {
                EXPECT_EQ(seen["close"], 1000);
                EXPECT_EQ(reason, EndReason::Operator);
            }
        }
    });
    const auto received = gateway.received();
    const Instruction* connect = find(received, "connect");
    ASSERT_NE(connect, nullptr);
    // Security is "nla-ext" although the device says "any": the hub passes on what the server
    // selected when its certificate was read. The last value is empty because the certificate is
    // checked and not ignored.
    EXPECT_EQ(connect->args, (std::vector<std::string>{"VERSION_1_5_0", host.address(), "nla-ext",
                                                       "sha256:" + presented, ""}));
    EXPECT_EQ(find(received, "select")->args, std::vector<std::string>{"rdp"});
    // Every read asked for TLS, CredSSP and extended CredSSP.
    EXPECT_NE(trust::test::read_text(dir.path("requests")).find("0b000000"), std::string::npos);
}

TEST_F(TunnelSessions, AfterAWakeTheDeviceIsTriedUntilItsPortAnswers) {
    PELKO_SKIP_UNLESS_ROOT();
    namespace peers = connection_test::peers;
    pelko::testing::NetnsHost host;
    // The desktop runs from the start. Whether the device is "awake" depends on the firewall rule
    // alone, so waking it takes one command and no time for a server to start.
    peers::start_xvnc(host);
    // The device's VNC port refuses connections, counting them, until it
    // has "woken".
    const auto block = [&] {
        // The rule answers with a TCP reset, so each attempt fails at once and does not run into a
        // connection timeout. Its counter is how the test knows that the hub has tried.
        return host.run(
            "nft add table inet wake && nft add chain inet wake input '{ type filter hook input "
            "priority 0; }' && nft add rule inet wake input tcp dport 5900 counter reject with "
            "tcp reset");
    };
    // Takes the number behind "packets " (8 characters) from the listing; atoi stops at the space
    // after it. Without the table there is no such text and the count is 0.
    const auto refused = [&] {
        const auto listed = host.run("nft list table inet wake").output;
        const auto at = listed.find("packets ");
        return at == std::string::npos ? 0 : std::atoi(listed.c_str() + at + 8);
    };
    ScriptedGateway gateway([](Peer& p) {
        p.handshake({"hostname", "port"});
        p.drain();
    });
    with_hub([&]() -> asio::awaitable<void> {
        sql("update devices.devices set host = '" + host.address() + "'");
        auto ex = co_await asio::this_coro::executor;
        auto changes = hub_.dependencies().live->subscribe();
        PELKO_CO_ASSERT(block().status == 0);

        // Tried every 300 ms until the port opens; then the session opens
        // at the address that answered.
        {
            Limits limits;
            // With 300 ms between attempts, three refusals are reached in about a second, far
            // within the 10 s the loop below allows.
            limits.wake_retry = 300ms;
            auto served = serve(ex, gateway.address(), limits);
            auto ticket = co_await start();
            // Must come before the browser connects, since it is the mark on the ticket that makes
            // the opening wait for the device.
            woken(ticket);
            json::array steps{json::object{{"texts", 1}}, text("10.disconnect;")};
            auto client = runtime::spawn(
                ex, test_support::play_relay_client(script(served->port(), ticket, steps)));
            for (int i = 0; i < 1000 && refused() < 3; ++i) {
                co_await runtime::sleep_for(10ms);
            }
            // Several refusals show that the hub keeps trying; a single one could be the ordinary
            // first attempt.
            EXPECT_GE(refused(), 3);
            // Removing the table opens the port: the device has now "woken", and the next attempt
            // gets through.
            EXPECT_EQ(host.run("nft delete table inet wake").status, 0);
            auto joined = co_await client.join();
            PELKO_CO_ASSERT(joined.has_value());
            EXPECT_EQ((*joined)["status"], 101) << json::serialize(*joined);
            expect_tunnel_id(texts(*joined));
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::Operator);
        }

        // A device that never answers: 503 once the limit has passed.
        {
            // The rule is put back, so the same host now plays a device that stays asleep.
            PELKO_CO_ASSERT(block().status == 0);
            Limits limits;
            limits.wake_retry = 300ms;
            // Leaves room for a few attempts at 300 ms each, then the hub must give up. No gateway
            // listens here, as the opening should end before one is needed.
            limits.open_after_wake = 1500ms;
            auto served = serve(ex, "127.0.0.1:1", limits);
            auto ticket = co_await start();
            woken(ticket);
            events::process_log::Capture log("warn");
            auto playing = test_support::play_relay_client(script(served->port(), ticket, {}));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(seen["status"], 503);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::GatewayError);
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("the device did not answer in time after the Wake-on-LAN packet") !=
                       std::string::npos;
            })) << (lines.empty() ? std::string() : lines.back());
        }
    });
    const auto received = gateway.received();
    const Instruction* connect = find(received, "connect");
    ASSERT_NE(connect, nullptr);
    // Only the connection of the first part arrives here. The gateway is told the device's address
    // and port just as without a wake.
    EXPECT_EQ(connect->args, (std::vector<std::string>{"VERSION_1_5_0", host.address(), "5900"}));
}

// The built gateway with a real VNC or RDP desktop.
class GatewaySessions : public TunnelSessions {
  protected:
    void SetUp() override {
        TunnelSessions::SetUp();
        // Port 0 lets the gateway choose a free port, which gateway_address() then reads from the
        // running process.
        gateway_.emplace(PELKO_GATEWAY_BINARY, std::vector<std::string>{"listen", "127.0.0.1:0"});
        ASSERT_TRUE(gateway_->ready());
        // Set here because serve() copies it into the route. The scripted gateways of the base
        // class leave it null.
        gateway_secret_ = std::make_shared<const credentials::secret::Secret>(gateway_->secret());
    }
    std::string gateway_address() const {
        return gateway_->host() + ":" + std::to_string(gateway_->port());
    }
    // The desktop's address is known only after its host exists, so the device is moved there
    // afterwards. Passwords must then be stored for this new address.
    void at_desktop(const VncHost& desktop) {
        sql("update devices.devices set host = '" + desktop.address() + "'");
    }

    std::optional<pelko::testing::GatewayProcess> gateway_;
};

TEST_F(GatewaySessions, StoredPromptedAndWrongPasswordsAndTheDesktopsEnd) {
    PELKO_SKIP_UNLESS_ROOT();
    // One desktop serves all three parts in turn and is killed in the last one, so their order
    // matters.
    VncHost desktop("desk-pw");
    ASSERT_TRUE(desktop.running());
    at_desktop(desktop);
    const std::string drawn = "/tmp/pelko-tunnel-drawn-" + std::to_string(::getpid());
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex, gateway_address());
        auto changes = hub_.dependencies().live->subscribe();

        // No password stored: the gateway asks, the browser answers.
        {
            auto ticket = co_await start();
            const std::string password = "desk-pw";
            // The answer goes as a stream: "argv" opens stream 0, "blob" carries the text in
            // base64 and "end" closes it. The number before the data is the length of the encoded
            // text: the 7 bytes of "desk-pw" become 12 characters. Waiting for "required" is
            // essential, since an answer nobody asked for ends the session with a protocol error.
            json::array steps{
                until_text("8.required,8.password;"),
                text("4.argv,1.0,10.text/plain,8.password;"),
                text("4.blob,1.0," + std::to_string(base64(password).size()) + "." +
                     base64(password) + ";"),
                text("3.end,1.0;"),
                until_text("4.sync,"),
                text("10.disconnect;"),
            };
            auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
            auto seen = co_await std::move(playing);
            expect_tunnel_id(texts(seen));
            EXPECT_EQ(seen["close"], 1000) << json::serialize(seen);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::Operator);
        }

        // A wrong one stored.
        {
            // Stored for the desktop's address. With the default host the opening would fail
            // because the password belongs to another host, and the desktop would never get to
            // refuse it.
            co_await store_password("not-it", desktop.address());
            auto ticket = co_await start();
            auto playing = test_support::play_relay_client(script(served->port(), ticket, {}));
            auto seen = co_await std::move(playing);
            // The browser gets the status 769 with the fixed text, as from the scripted gateway;
            // here the refusal comes from a real desktop.
            EXPECT_TRUE(holds(texts(seen), "5.error,18.Aborted. See logs.,3.769;"))
                << json::serialize(seen);
            EXPECT_EQ(seen["close"], 1011);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::AuthFailed);
        }

        // The right one stored; then the desktop goes away.
        {
            co_await store_password("desk-pw", desktop.address());
            auto ticket = co_await start();
            // The file is touched only after the first "sync", so the desktop has been drawn
            // before it is taken away.
            json::array steps{until_text("4.sync,"), json::object{{"touch", drawn}}};
            // Runs beside the test, which has to kill the desktop while the session is still open.
            auto client = runtime::spawn(
                ex, test_support::play_relay_client(script(served->port(), ticket, steps)));
            for (int i = 0; i < 2000 && ::access(drawn.c_str(), F_OK) != 0; ++i) {
                co_await runtime::sleep_for(10ms);
            }
            desktop.kill();
            auto joined = co_await client.join();
            EXPECT_TRUE(joined.has_value());
            if (!joined) {
                co_return;
            }
            json::object seen = std::move(*joined);
            const auto got = texts(seen);
            // With the right password stored, the gateway had no reason to ask the browser.
            EXPECT_FALSE(holds(got, "8.required,8.password;"));
            // The loss of the desktop reaches the browser as an ordinary "disconnect" and the
            // close code 1000, not as an error.
            EXPECT_TRUE(holds(got, "10.disconnect;")) << json::serialize(seen);
            EXPECT_EQ(seen["close"], 1000);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::RemoteClosed);
        }
    });
    ::unlink(drawn.c_str());
}

// RDP through the built gateway to xrdp: the certificate the device presents
// is the accepted one, the stored password signs in without a prompt and
// the desktop draws; once another certificate is the accepted one, the
// browser hears that it changed.
TEST_F(GatewaySessions, RdpThroughXrdpChecksTheCertificateAndSignsInWithTheStoredPassword) {
    PELKO_SKIP_UNLESS_ROOT();
    namespace peers = connection_test::peers;
    trust::test::Scratch dir("pelko-tunnel-xrdp");
    peers::make_certificate(dir);
    pelko::testing::NetnsHost host;
    peers::start_xrdp_desktop(host, dir, "rdp-Pw-1");
    // The fingerprint is computed by openssl from the certificate file, so the hub's own reading
    // is checked against an independent one.
    const std::string presented = peers::openssl_fingerprint(dir.path("cert.pem"));
    std::string other = presented;
    other[0] = other[0] == 'a' ? 'b' : 'a';
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        sql("update devices.devices set host = '" + host.address() + "'");
        sql("update devices.rdp_settings set enabled = true, security = 'tls', username = 'pelko'");
        // Stored for the address set just above and for RDP. Both belong to what a stored password
        // is bound to, and the defaults of store_password would fit neither.
        co_await store_password("rdp-Pw-1", host.address(), credentials::password::Protocol::Rdp);
        auto served = serve(ex, gateway_address());
        auto changes = hub_.dependencies().live->subscribe();

        {
            co_await accept_certificate(presented);
            auto ticket = co_await start("RDP");
            // The first "sync" shows that sign-in and drawing worked; only then does the browser
            // leave.
            json::array steps{until_text("4.sync,"), text("10.disconnect;")};
            auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(seen["status"], 101) << json::serialize(seen);
            const auto got = texts(seen);
            expect_tunnel_id(got);
            // Compared by its beginning because the number in a "sync" changes from run to run, so
            // holds() could not find it.
            EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& t) {
                return t.starts_with("4.sync,");
            })) << json::serialize(seen);
            EXPECT_FALSE(std::any_of(got.begin(), got.end(), [](const std::string& t) {
                return t.starts_with("8.required,");
            }));
            EXPECT_EQ(seen["close"], 1000);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::Operator);
        }

        {
            // Only the accepted fingerprint changes; the server, its certificate and the stored
            // password stay as they were. The session must now fail on the certificate although
            // the password would still be right.
            co_await accept_certificate(other);
            auto ticket = co_await start("RDP");
            auto playing = test_support::play_relay_client(script(served->port(), ticket, {}));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(seen["status"], 101) << json::serialize(seen);
            EXPECT_EQ(texts(seen),
                      std::vector<std::string>{"5.error,19.Certificate changed,3.771;"});
            EXPECT_EQ(seen["close"], 4003);
            auto ending = test_support::session_end(changes, ticket.session);
            EXPECT_EQ(co_await std::move(ending), EndReason::ServerCertificateMismatch);
        }
    });
}

}  // namespace
}  // namespace hub::fleet::sessions::tunnel
