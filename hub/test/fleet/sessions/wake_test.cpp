// Wake-on-LAN through a site's relay: an OpenSSH server whose forced command
// records what the hub asked for and then runs it (Debian's wakeonlan), a
// UDP listener on port 9 beside it, and the mutation's answers, events and
// audit entries.

#include "fleet/sessions/wake.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "fleet/credentials/credentials.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/trust/store.hpp"
#include "fleet/trust/tools.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::wake {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::Login;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;

// Serves as both the time inside the relay's HostKey and the time handed to put_host_key, so the
// stored row never depends on the real clock.
const trust::StoredTime kSeen{std::chrono::seconds(1'700'000'000)};

// Cuts the base64 field out of a public key line. For "ssh-ed25519 AAAA c" the first space is at
// 11, so the field starts at 12, the next space is at 16 and the four characters between are
// parsed. The result is dereferenced unchecked, so the line has to hold a key that parses.
PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    // Without a trailing comment the second find gives npos; the count is then larger than the
    // rest of the line and substr stops at its end.
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

// The relay's forced command: it writes down the command the hub asked for,
// then does what the case says with it.
constexpr const char* kRunsIt = "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"";

// The fixture joins three parties through one scratch directory: the hub under test, the relay's
// forced command, which appends to "commands", and the UDP listener, which writes "listening" and
// "packet". A test starts the servers first, then seeds the devices and calls the API inside
// with_hub, and reads the files and tables to see what really happened.
class Wake : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        SignedInApi::SetUp();
        // The forced command runs as the SSH user, not as the user of this process, and has to
        // create "commands" here; without open permissions the recorder could not write.
        std::filesystem::permissions(dir_.path(""), std::filesystem::perms::all);
        lab_ = inv::add_site(db(), "lab", "198.51.100.0/24");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    // Results come back as text, so counts are compared with strings such as "4" or go through
    // std::stoi.
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // A relay server whose every command goes through the recorder.
    std::unique_ptr<SshdHost> relay_server() {
        // The script is written before the server starts, but ForceCommand names only its path. A
        // test can therefore call set_recorder again later and change what the next command does
        // without restarting the server.
        set_recorder(kRunsIt);
        auto server = std::make_unique<SshdHost>(
            SshdOptions{.users = {{.name = "alice", .password = "correct horse"}},
                        .config = {"ForceCommand " + dir_.path("recorder")}});
        // wakeonlan sends to 255.255.255.255, which needs a route.
        auto routed =
            server->host().run("ip route add default via " + server->host().peer_address());
        // A fatal ASSERT needs a function that returns void, so a missing route is reported here
        // and the server is still handed back.
        EXPECT_EQ(routed.status, 0) << routed.output;
        return server;
    }

    // Rewrites the whole script, while the script itself only appends to "commands". With "exit 1"
    // it logs the requested command and then ends with status 1. Because logging comes first, a
    // command is on record even when the next step fails or kills the shell, and the record grows
    // across several calls to set_recorder.
    void set_recorder(const std::string& then) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything can run it.
        std::ofstream(dir_.path("recorder"))
            << "#!/bin/sh\nprintf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> " << dir_.path("commands")
            << "\n"
            << then << "\n";
        // A newly created file has no execute bit, and the SSH user has to be able to run this
        // one.
        std::filesystem::permissions(dir_.path("recorder"), std::filesystem::perms::all);
    }
    // Tests that expect no connection compare this with an empty string, including when the
    // recorder never ran and so never made the file.
    std::string commands() { return trust::test::read_text(dir_.path("commands")); }

    // Inside the hub: a relay device on `server` with its key accepted and
    // its password stored, named "relay", made the site's wake relay.
    asio::awaitable<ids::DeviceId> add_relay(const SshdHost& server, bool ssh_enabled = true) {
        // The steps give the hub what a sign-in to the relay needs: an address and user name, an
        // accepted host key and a password. Only ssh_enabled varies, so a test can switch SSH off
        // while the rest stays in place. `server` is held by reference across the suspensions and
        // has to outlive the coroutine.
        inv::DeviceSeed seed;
        seed.host = server.address();
        seed.ssh_enabled = ssh_enabled;
        seed.ssh_username = "alice";
        const auto id = inv::add_device(db(), lab_, "relay", seed);
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        trust::HostKey accepted{key_in(server.host_key_line("ecdsa")), kSeen};
        const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
        auto put = co_await trust::put_host_key(*tx, std::move(accepted), id, who, kSeen);
        EXPECT_TRUE(put.has_value());
        // Until this commit the key is visible only inside the transaction, and the hub's later
        // lookups on other connections would not find it.
        EXPECT_TRUE((co_await tx->commit()).has_value());
        auto conn = co_await hub_.pool().acquire();
        EXPECT_TRUE(conn.has_value());
        // The credential is bound to the device id together with an address; this has to be the
        // same address as the seed's host above.
        credentials::DeviceBinding binding(id, server.address());
        // Has to match the password that relay_server gave this user, or the sign-in is refused.
        SshSecret secret(credentials::ssh::Password{Secret("correct horse")});
        auto stored =
            co_await credentials::store_ssh(*conn, *hub_.vault(), binding, std::move(secret));
        EXPECT_TRUE(stored.has_value());
        make_relay(id);
        co_return id;
    }

    // Replaces whatever relay the site had. It writes the column directly, so the tests do not
    // depend on the hub's own way of choosing a relay.
    void make_relay(ids::DeviceId id) {
        db().run_sql(Login::Owner, "update devices.sites set wake_relay_device_id = '" +
                                       id.to_string() + "' where id = '" + lab_.to_string() + "'");
    }

    ids::DeviceId add_sleeper(std::optional<std::string> mac) {
        inv::DeviceSeed seed;
        seed.host = "198.51.100.200";
        const auto id = inv::add_device(db(), lab_, "sleeper", seed);
        if (mac) {
            db().run_sql(Login::Owner, "update devices.devices set mac_address = '" + *mac +
                                           "' where id = '" + id.to_string() + "'");
        }
        return id;
    }

    // The id is a plain string rather than a DeviceId so that malformed ids can be sent too. The
    // whole answer is returned, since a refusal is found under "errors" and not under "data".
    asio::awaitable<json::value> wake(std::string id) {
        json::object vars{{"d", id}};
        auto answer = co_await hub_.post(
            "mutation($d: ID!) { wakeDevice(deviceId: $d) { __typename sentAt relayName } }", vars,
            test_support::Headers(bearer_));
        co_return answer.json;
    }

    // "CODE: message" of the first error, or "" for an answer without one.
    static std::string failure(const json::value& answer) {
        if (!answer.as_object().contains("errors")) {
            return "";
        }
        // Reads the first error alone; later ones would not show up in the result.
        const auto& error = answer.at("errors").at(0);
        std::string out = std::string(error.at("extensions").at("code").as_string()) + ": " +
                          std::string(error.at("message").as_string());
        // Validation errors carry a list of fields, and each is appended in brackets, as in
        // "VALIDATION: Some input is not valid. [deviceId: That device id is not valid.]". Other
        // errors have no such list and end after the message.
        if (const auto* fields = error.at("extensions").as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out += " [" + std::string(f.at("field").as_string()) + ": " +
                       std::string(f.at("message").as_string()) + "]";
            }
        }
        return out;
    }

    // Every event as "severity source actor device: message", oldest first.
    std::string events() {
        // In SQL, joining text with a null gives null, and string_agg skips nulls, so without the
        // inner coalesce an event with no actor or device would vanish from the result. The outer
        // one turns the null of an empty table into "". Ordering by id as well settles events that
        // share a time.
        return sql(
            "select coalesce(string_agg(severity || ' ' || source || ' ' || "
            "coalesce(actor_kind, '-') || ' ' || coalesce(device_name, '-') || ': ' || message, "
            "' | ' order by at, id), '') from events.event_log");
    }
    // Every audit entry as "action target_type target_id change".
    std::string audits() {
        // Entries are joined with " | ", and an empty table gives "". Tests that look at the
        // newest entry rely on both: they cut off the earlier text and the three characters of the
        // separator.
        return sql(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || target_id || ' ' || "
            "change::text, ' | ' order by at, id), '') from events.audit_log");
    }

    // A UDP listener on port 9 of the relay's network that writes down, in
    // hex, the first packet it gets; returns once it listens.
    void listen_for_packet(SshdHost& server) {
        // The bind is to all addresses because the magic packet is broadcast, not sent to the
        // relay's own address. The "listening" file is made only after the bind, which is what the
        // wait below relies on: UDP does not resend, so a packet sent before the socket is bound
        // would be lost.
        server.host().spawn(
            "exec /usr/bin/python3 -c 'import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind((\"0.0.0.0\", 9))\n"
            "open(\"" +
            dir_.path("listening") +
            "\", \"w\").close()\n"
            "data, _ = s.recvfrom(1024)\n"
            "open(\"" +
            dir_.path("packet") + "\", \"w\").write(data.hex())'");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(dir_.path("listening"))) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the listener did not start";
        }
    }
    // The packet the listener got, waited for; empty when none came.
    std::string packet() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Python creates the file when it opens it and fills it afterwards, so mere existence is
        // not enough; an empty file still means the packet is on its way.
        while (!std::filesystem::exists(dir_.path("packet")) ||
               trust::test::read_text(dir_.path("packet")).empty()) {
            if (std::chrono::steady_clock::now() > until) {
                return "";
            }
        }
        return trust::test::read_text(dir_.path("packet"));
    }
    // A magic packet is six ff bytes followed by the MAC address sixteen times: 6 + 16 * 6 = 102
    // bytes, or 204 hex digits.
    static std::string magic_for_001122aabbcc() {
        std::string magic = "ffffffffffff";
        for (int i = 0; i < 16; ++i) {
            magic += "001122aabbcc";
        }
        return magic;
    }

    // The sleeper made ready for SSH sessions: its host key accepted.
    void accept_key(ids::DeviceId id) {
        // Writes the row straight into the table, with a fixed public key in place of one read
        // from a server. The fingerprint is worked out from that same key: a SHA-256 digest is 44
        // base64 characters with one "=" at the end, which rtrim removes to give the form OpenSSH
        // prints. Naming the key once as k keeps the two columns in agreement.
        db().run_sql(
            Login::Owner,
            "insert into trust.host_keys (device_id, algorithm, fingerprint_sha256, "
            "public_key, first_seen_at, accepted_at, accepted_by) select '" +
                id.to_string() +
                "', 'ssh-ed25519', 'SHA256:' || rtrim(encode(sha256(decode(k, "
                "'base64')), 'base64'), '='), k, now(), now(), '" +
                std::string(test_support::test_operator_id) +
                "' from (values ('AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaG"
                "xwdHh8g')) as key (k)");
    }

    // Asks for wakeSent as well, which tells whether a packet went out before the session began.
    // No test server stands at the sleeper's address, yet the start is expected to succeed and
    // leave an open session row.
    asio::awaitable<json::value> start_ssh(std::string id) {
        json::object vars{
            {"i", json::object{{"deviceId", id},
                               {"protocol", "SSH"},
                               {"display", json::object{{"widthPx", 800}, {"heightPx", 600}}}}}};
        auto answer = co_await hub_.post(
            "mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId wakeSent } }",
            vars, test_support::Headers(bearer_));
        co_return answer.json;
    }

    // A member of the fixture, so it outlives the servers, which are local to the test bodies and
    // use its files.
    trust::test::Scratch dir_{"pelko-wake"};
    ids::SiteId lab_;
};

TEST_F(Wake, SendsThePacketThroughTheRelayAndRecordsTheAttempt) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    // Has to come before the wake, as the listener catches only what arrives once it is bound.
    listen_for_packet(*server);
    // Stored with dashes and capitals on purpose: the relay is expected to be asked for
    // 00:11:22:aa:bb:cc, so this also covers the change of spelling.
    const auto sleeper = add_sleeper("00-11-22-AA-BB-CC");
    with_hub([&]() -> asio::awaitable<void> {
        const auto relay = co_await add_relay(*server);
        // Taken from the fixture's clock before the call, so sentAt matches only if the hub stamps
        // the answer from that same clock.
        const std::string sent_at = scalars::date_time_text(clock_.now());
        auto answer = co_await wake(sleeper.to_string());
        EXPECT_EQ(failure(answer), "") << json::serialize(answer);
        // Both sides are compared as text, which makes the order of the fields count too.
        EXPECT_EQ(
            json::serialize(answer.at("data")),
            json::serialize(json::value{
                {"wakeDevice",
                 {{"__typename", "WakeResult"}, {"sentAt", sent_at}, {"relayName", "relay"}}}}));
        EXPECT_EQ(commands(), "wakeonlan 00:11:22:aa:bb:cc\n");
        // The last "relay" in the message is the device's name, not a repeated word.
        EXPECT_EQ(events(),
                  "info session user sleeper: Sent a Wake-on-LAN packet through the wake relay "
                  "relay.");
        // The entry is filed under the device that was woken; the relay appears only in the
        // change.
        EXPECT_EQ(audits(), "wake device " + sleeper.to_string() + " {\"relayId\": \"" +
                                relay.to_string() + "\", \"relayName\": \"relay\"}");
    });
    // packet() blocks its thread while it waits, so it is called after the hub's coroutine has
    // finished.
    EXPECT_EQ(packet(), magic_for_001122aabbcc());
}

TEST_F(Wake, CountsOnlyAReportedZeroStatusAsSent) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    const auto sleeper = add_sleeper("00:11:22:aa:bb:cc");
    const std::string not_sent =
        "UNAVAILABLE: No Wake-on-LAN packet was sent: wakeonlan failed on the wake relay. Check "
        "that it is installed there.";
    // Each recorder ends in a different way after logging: status 1, the shell's status 127 for a
    // command it cannot find, death by a signal, which leaves no status at all, and a sleep one
    // second longer than the hub's 10-second limit. Only a status of zero may count as sent.
    const struct {
        const char* what;
        const char* recorder;
        std::string error;
    } cases[] = {
        {"a failing wakeonlan", "exit 1", not_sent},
        {"a missing wakeonlan", "exec /nonexistent/wakeonlan", not_sent},
        {"killed, no status", "kill -KILL $$", not_sent},
        {"past its limit", "sleep 11",
         "UNAVAILABLE: No Wake-on-LAN packet was sent: wakeonlan did not finish on the wake relay "
         "within 10 seconds."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        co_await add_relay(*server);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The server runs the file afresh for every command, so one relay and one server serve
            // all the cases.
            set_recorder(c.recorder);
            const std::string before = audits();
            auto answer = co_await wake(sleeper.to_string());
            EXPECT_EQ(failure(answer), c.error);
            // Drops the code in front of the message. In "UNAVAILABLE: No Wake..." the first ": "
            // is at 11, so the sentence starts at 13; the later ": " inside the message is left
            // alone.
            const std::string sentence = c.error.substr(c.error.find(": ") + 2);
            // Isolates the entry this case added. For the first case there is nothing before it
            // and the cut is at 0; afterwards the earlier text and its " | " are skipped.
            EXPECT_EQ(audits().substr(before.empty() ? 0 : before.size() + 3),
                      "wake device " + sleeper.to_string() + " {\"sent\": false, \"reason\": \"" +
                          sentence + "\"}");
        }
    });
    // Four identical lines show that each case got as far as the relay and was asked once, with no
    // second try after a failure.
    EXPECT_EQ(commands(),
              "wakeonlan 00:11:22:aa:bb:cc\nwakeonlan 00:11:22:aa:bb:cc\n"
              "wakeonlan 00:11:22:aa:bb:cc\nwakeonlan 00:11:22:aa:bb:cc\n");
    EXPECT_EQ(sql("select count(*) from events.event_log where severity = 'error'"), "4");
}

TEST_F(Wake, RefusesBeforeAnyConnectionWhatTheInventoryRulesOut) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    const auto no_mac = add_sleeper(std::nullopt);
    const std::string conflict = "CONFLICT: No Wake-on-LAN packet was sent: ";
    with_hub([&]() -> asio::awaitable<void> {
        const auto relay = co_await add_relay(*server);
        // Well formed but never inserted, so it passes validation and fails only at the lookup.
        const std::string unknown = "01900000-0000-7000-8000-00000000beef";
        // `audited` marks where a refusal begins to count as an attempt: a malformed or unknown id
        // leaves no trace, while a refusal for a device that exists adds one entry.
        const struct {
            const char* what;
            std::string id;
            std::string error;
            bool audited;
        } cases[] = {
            {"not a UUID", "sleeper",
             "VALIDATION: Some input is not valid. [deviceId: That device id is not valid.]",
             false},
            {"no such device", unknown, "NOT_FOUND: No such device " + unknown + ".", false},
            {"no MAC address", no_mac.to_string(),
             conflict +
                 "the device has no MAC address. Add it in the device's remote access settings.",
             true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string before = sql("select count(*) from events.audit_log");
            auto answer = co_await wake(c.id);
            EXPECT_EQ(failure(answer), c.error);
            EXPECT_EQ(sql("select count(*) from events.audit_log"),
                      std::to_string(std::stoi(before) + (c.audited ? 1 : 0)));
        }
        // The relay itself has a MAC address but is the one to send it.
        db().run_sql(Login::Owner,
                     "update devices.devices set mac_address = '00:11:22:33:44:55' "
                     "where id = '" +
                         relay.to_string() + "'");
        // With a MAC address set, the missing-address refusal tested above cannot be what answers
        // here.
        auto own = co_await wake(relay.to_string());
        EXPECT_EQ(failure(own), conflict +
                                    "the device is its own site's wake relay. Choose another "
                                    "device of the site as the wake relay.");
        // The same device is asked again. Now that no site has a relay it is no longer its own
        // relay, so the answer has to change to the missing relay.
        db().run_sql(Login::Owner, "update devices.sites set wake_relay_device_id = null");
        auto none = co_await wake(relay.to_string());
        EXPECT_EQ(
            failure(none),
            conflict + "the device's site has no wake relay. Choose one in the site's settings.");
    });
    // Three events for five requests: the malformed and the unknown id produced none.
    EXPECT_EQ(events(),
              "error session user sleeper: No Wake-on-LAN packet was sent: the device has no MAC "
              "address. Add it in the device's remote access settings. | error session user "
              "relay: No Wake-on-LAN packet was sent: the device is its own site's wake relay. "
              "Choose another device of the site as the wake relay. | error session user relay: "
              "No Wake-on-LAN packet was sent: the device's site has no wake relay. Choose one in "
              "the site's settings.");
    // OpenSSH logs this text when a client connects, before any sign-in, so its absence shows that
    // not even a TCP connection was opened.
    EXPECT_EQ(server->log().find("Connection from"), std::string::npos) << server->log();
}

TEST_F(Wake, NamesTheRelaysLinkFailureToTheOperator) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    const auto sleeper = add_sleeper("00:11:22:aa:bb:cc");
    with_hub([&]() -> asio::awaitable<void> {
        // The key and the password are in place, so the switch is the only thing that can stop the
        // link.
        const auto relay = co_await add_relay(*server, false);
        auto off = co_await wake(sleeper.to_string());
        EXPECT_EQ(failure(off),
                  "CONFLICT: No Wake-on-LAN packet was sent: SSH is turned off for the wake relay. "
                  "Turn it on in the relay's SSH settings.");
        // SSH goes on before the secrets are deleted, which leaves the missing credential as the
        // one reason for the second refusal.
        db().run_sql(Login::Owner, "update devices.ssh_settings set enabled = true");
        db().run_sql(Login::Owner, "delete from credentials.secrets");
        auto bare = co_await wake(sleeper.to_string());
        EXPECT_EQ(failure(bare),
                  "CONFLICT: No Wake-on-LAN packet was sent: no SSH credential is stored for the "
                  "wake relay.");
        (void)relay;
    });
    EXPECT_EQ(commands(), "");
}

// The start of a session to a device that is down wakes it first; one that
// is not down starts without a wake.
TEST_F(Wake, AStartOfADownDeviceWakesItThroughTheRelayFirst) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    listen_for_packet(*server);
    const auto sleeper = add_sleeper("00:11:22:aa:bb:cc");
    accept_key(sleeper);
    with_hub([&]() -> asio::awaitable<void> {
        co_await add_relay(*server);
        // No check has been recorded for the sleeper yet, and a device without one is not treated
        // as down.
        auto awake = co_await start_ssh(sleeper.to_string());
        EXPECT_EQ(failure(awake), "") << json::serialize(awake);
        EXPECT_EQ(awake.at("data").at("startSession").at("wakeSent"), false);
        EXPECT_EQ(commands(), "");
        inv::CheckSeed down;
        down.status = "down";
        // A ping check with status "down" is all that differs between the two starts.
        inv::add_check(db(), sleeper, "ping", down);
        auto asleep = co_await start_ssh(sleeper.to_string());
        EXPECT_EQ(failure(asleep), "") << json::serialize(asleep);
        EXPECT_EQ(asleep.at("data").at("startSession").at("wakeSent"), true);
        EXPECT_EQ(commands(), "wakeonlan 00:11:22:aa:bb:cc\n");
        EXPECT_EQ(events(),
                  "info session user sleeper: Sent a Wake-on-LAN packet through the wake relay "
                  "relay.");
        // The wake does not replace or end the first session; both remain open.
        EXPECT_EQ(sql("select count(*) from sessions.sessions where ended_at is null"), "2");
    });
    EXPECT_EQ(packet(), magic_for_001122aabbcc());
}

TEST_F(Wake, AStartGoesOnWithoutAPacketWhenTheRelayCannotBeReached) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    const auto sleeper = add_sleeper("00:11:22:aa:bb:cc");
    accept_key(sleeper);
    inv::CheckSeed down;
    down.status = "down";
    inv::add_check(db(), sleeper, "ping", down);
    // Capturing starts before the hub does any work, so the warning cannot be missed.
    events::process_log::Capture log("warn");
    with_hub([&]() -> asio::awaitable<void> {
        const auto relay = co_await add_relay(*server);
        // Nothing listens on that port of the relay's host.
        db().run_sql(Login::Owner, "update devices.ssh_settings set port = 2 where device_id = '" +
                                       relay.to_string() + "'");
        auto answer = co_await start_ssh(sleeper.to_string());
        EXPECT_EQ(failure(answer), "") << json::serialize(answer);
        // The failed wake shows only in this flag and the event; the session is created all the
        // same.
        EXPECT_EQ(answer.at("data").at("startSession").at("wakeSent"), false);
        EXPECT_EQ(events(),
                  "error session user sleeper: No Wake-on-LAN packet was sent: the wake relay "
                  "cannot be reached over SSH.");
        EXPECT_EQ(sql("select count(*) from sessions.sessions where ended_at is null"), "1");
    });
    EXPECT_EQ(commands(), "");
    std::string warned;
    for (const auto& line : log.lines()) {
        if (line.find("the session starts without a Wake-on-LAN packet") != std::string::npos) {
            warned = line;
        }
    }
    // If no line matched, `warned` is still empty and the search for the id fails, so this checks
    // both that the warning exists and that it names the device.
    EXPECT_NE(warned.find(sleeper.to_string()), std::string::npos) << warned;
}

// A packet that went out is told as sent even when its audit entry cannot be
// written: an internal error would have the operator send another for
// nothing. The process log keeps the failure.
TEST_F(Wake, AnswersASentPacketWhoseAuditEntryFailedAsSentAndLogsIt) {
    PELKO_SKIP_UNLESS_ROOT();
    auto server = relay_server();
    listen_for_packet(*server);
    const auto sleeper = add_sleeper("00:11:22:aa:bb:cc");
    // The trigger raises before each insert into the audit log, so the hub's write fails in the
    // database itself while the wake and the other tables go on working.
    db().run_sql(Login::Owner,
                 "create function events.refuse_audit() returns trigger language plpgsql as "
                 "$$ begin raise exception 'audit refused by the test'; end $$; "
                 "create trigger refuse_audit before insert on events.audit_log "
                 "for each row execute function events.refuse_audit()");
    events::process_log::Capture log("error");
    with_hub([&]() -> asio::awaitable<void> {
        co_await add_relay(*server);
        auto answer = co_await wake(sleeper.to_string());
        EXPECT_EQ(failure(answer), "") << json::serialize(answer);
        EXPECT_EQ(answer.at("data").at("wakeDevice").at("relayName"), "relay");
        // Confirms that the trigger did its work; otherwise the answer above would prove nothing
        // about a failed entry.
        EXPECT_EQ(audits(), "");
    });
    EXPECT_EQ(packet(), magic_for_001122aabbcc());
    std::vector<std::string> failed;
    for (const auto& line : log.lines()) {
        if (line.find("the audit entry of a Wake-on-LAN could not be written") !=
            std::string::npos) {
            failed.push_back(line);
        }
    }
    // Exactly one line is expected, and the check is fatal because failed[0] is read next.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(sleeper.to_string()), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace hub::fleet::sessions::wake
