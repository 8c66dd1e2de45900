// The SSH terminal in the browser end to end: OpenSSH on a network-namespace
// host as a non-root user, the terminal route behind the hub's own HTTP
// serving, and npm's ws as the browser: the size reaches the shell, the
// shell's end and every refusal reach the client as its end message and
// close code, and each session row gets its one end reason.

#include "fleet/sessions/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/credentials/credentials.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/tickets.hpp"
#include "fleet/trust/store.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/inventory.hpp"
#include "support/loopback.hpp"
#include "support/relay_client.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::terminal {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::Login;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;

const trust::StoredTime kSeen{std::chrono::seconds(1'700'000'000)};

// Takes the second space-separated word of a host key line, up to the next space or the end. It
// must decode to a key, since the result is dereferenced directly.
PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

// Doubled braces are literal ones to fmt, so resize(80, 24) sends
// {"type":"resize","cols":80,"rows":24} as a text message. Columns come first here, whereas stty
// size prints the rows first. The values are not checked, which lets a test send 1001.
json::object resize(int cols, int rows) {
    return json::object{
        {"text", fmt::format(R"({{"type":"resize","cols":{},"rows":{}}})", cols, rows)}};
}
// Keystrokes travel as binary messages and control messages as text ones; the message kind is what
// separates them, so typed JSON remains typing.
json::object keys(std::string text) {
    return json::object{{"binary", std::move(text)}};
}
// Holds the script back until the shell's output contains the text, so later steps cannot overtake
// the shell.
json::object until(std::string text) {
    return json::object{{"until", std::move(text)}};
}

// Shared ground for the tests: an sshd with one user and a device row pointing at it. A test
// stores trust and password with trust_and_store, serves the route with its own limits, gets a
// ticket from start, and plays a client script with it. It then compares what the client saw with
// the end reason published for the session. That order matters, because the start itself refuses a
// device whose credential does not fit.
class TerminalSessions : public test_support::SignedInApi {
  protected:
    TerminalSessions()
        : sshd_(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}}) {}

    // db() goes through the base class's hub_, so the base is set up before the first row is
    // added.
    void SetUp() override {
        SignedInApi::SetUp();
        site_ = inv::add_site(db(), "lab", "198.51.100.0/24");
        inv::DeviceSeed seed;
        seed.host = sshd_.address();
        seed.ssh_username = "alice";
        device_ = inv::add_device(db(), *site_, "shell-1", seed);
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // The accepted key (the one sshd presents unless told otherwise) and
    // the password, sealed for `host`.
    asio::awaitable<void> trust_and_store(std::string key_type = "ecdsa", std::string host = {}) {
        // Clears what an earlier call accepted, so a test that loops over cases has exactly the
        // one key it asks for.
        db().run_sql(Login::Owner, "delete from trust.host_keys");
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        // "another TYPE": a fresh key of that type, which sshd does not hold.
        const bool foreign = key_type.starts_with("another ");
        // The prefix "another " is eight characters long, so "another ecdsa" asks for a foreign
        // key of type "ecdsa". Plain "ed25519" gives a key that sshd does hold.
        const std::string line =
            foreign ? sshd_.foreign_key_line(key_type.substr(8)) : sshd_.host_key_line(key_type);
        trust::HostKey accepted{key_in(line), kSeen};
        const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
        auto put = co_await trust::put_host_key(*tx, std::move(accepted), device_, who, kSeen);
        EXPECT_TRUE(put.has_value());
        EXPECT_TRUE((co_await tx->commit()).has_value());
        auto conn = co_await hub_.pool().acquire();
        EXPECT_TRUE(conn.has_value());
        // An empty host means the address sshd really has. Any other value seals a correct
        // password to the wrong address, which is how a test gets a credential that must not be
        // used.
        credentials::DeviceBinding binding(device_, host.empty() ? sshd_.address() : host);
        SshSecret secret(credentials::ssh::Password{Secret("correct horse")});
        auto stored =
            co_await credentials::store_ssh(*conn, *hub_.vault(), binding, std::move(secret));
        EXPECT_TRUE(stored.has_value());
    }

    // Each call builds its own Terminal, so a test can shorten one limit without touching the
    // others. The route's handler shares ownership of it, and it therefore outlives this function.
    // The caller has to keep the returned server until its client is done.
    std::unique_ptr<test_support::Loopback> serve(asio::any_io_executor ex, Limits limits = {}) {
        auto settings =
            std::make_shared<const Terminal>(hub_.vault(), *hub_.dependencies().live, hub_.pool(),
                                             hub_.bus(), hub_.shared_clock(), limits);
        http::Router router;
        router.get("/terminal", [settings](http::Request& request) {
            return upgrade::open<Terminal>(settings, request);
        });
        return std::make_unique<test_support::Loopback>(ex, std::move(router));
    }

    // The token opens the terminal, once; the session id is how a test finds the matching end
    // event or log line.
    struct Ticket {
        std::string session;
        std::string token;
    };

    // Starts a session through the GraphQL API as the signed-in operator, so the ticket passes the
    // same checks as a real one. The device must already have its accepted key and credential.
    asio::awaitable<Ticket> start() {
        json::object vars{
            {"i", json::object{{"deviceId", device_.to_string()},
                               {"protocol", "SSH"},
                               {"display", json::object{{"widthPx", 800}, {"heightPx", 600}}}}}};
        std::string query(
            "mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId token } }");
        const test_support::Headers headers(bearer_);
        auto posting = hub_.post(std::move(query), std::move(vars), headers);
        auto answer = co_await std::move(posting);
        const auto* data =
            answer.json.is_object() ? answer.json.as_object().if_contains("data") : nullptr;
        EXPECT_TRUE(data != nullptr && data->is_object()) << answer.body;
        // EXPECT_TRUE records the failure but goes on, and gtest's ASSERT macros contain a plain
        // return that a coroutine cannot have. The check is therefore repeated, and an empty
        // ticket is returned instead of reading through a null pointer.
        if (data == nullptr || !data->is_object()) {
            co_return Ticket{};
        }
        const auto& t = data->at("startSession");
        co_return Ticket{std::string(t.at("sessionId").as_string()),
                         std::string(t.at("token").as_string())};
    }

    static json::object script(unsigned short port, const Ticket& ticket, json::array steps) {
        return test_support::relay_script(port, "/terminal", ticket.token, std::move(steps),
                                          json::array{"pelko-terminal"});
    }

    // A client that got no text yields "(none)", so the comparison fails with a readable value
    // instead of reading the back of an empty array.
    static std::string last_text(json::object& seen) {
        const auto& texts = seen["texts"];
        if (!texts.is_array() || texts.as_array().empty()) {
            return "(none)";
        }
        return std::string(texts.as_array().back().as_string());
    }

    // Constructed ahead of SetUp, which copies its address into the device row.
    SshdHost sshd_;
    std::optional<ids::SiteId> site_;
    ids::DeviceId device_;
};

TEST_F(TerminalSessions, TheShellGetsTheSizeAndItsExitEndsTheSessionRemoteClosed) {
    PELKO_SKIP_UNLESS_ROOT();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex);
        // Subscribed before the session starts, so that its end cannot be published before anyone
        // listens. session_end reads from this subscription later, even after the client has
        // finished.
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // stty size prints rows and then columns, so resize(80, 24) must show up as "24 80" and
        // resize(100, 30) as "30 100". Waiting for the first answer before the second resize makes
        // sure that each size is really seen by the shell, not just the last one. The final exit
        // makes the device's side end the session.
        json::array steps{resize(80, 24),      keys("stty size\n"), until("24 80"), resize(100, 30),
                          keys("stty size\n"), until("30 100"),     keys("exit\n")};
        auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
        auto seen = co_await std::move(playing);
        EXPECT_EQ(seen["status"], 101);
        EXPECT_EQ(seen["protocol"], "pelko-terminal");
        EXPECT_NE(seen["output"].as_string().find("30 100"), std::string::npos);
        EXPECT_EQ(last_text(seen), R"({"type":"end","reason":"REMOTE_CLOSED"})");
        EXPECT_EQ(seen["close"], 1000);
        EXPECT_EQ(seen["reason"], "");
        auto ending = test_support::session_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::RemoteClosed);
        // The ticket was spent by the first request.
        auto replay = test_support::play_relay_client(script(served->port(), ticket, {}));
        auto again = co_await std::move(replay);
        // Refused with a plain HTTP status, so a replayed ticket gets no WebSocket at all.
        EXPECT_EQ(again["status"], 403);
    });
}

TEST_F(TerminalSessions, UnreadableInputEndsTheSessionAsAProtocolError) {
    PELKO_SKIP_UNLESS_ROOT();
    const std::string valid = R"({"type":"resize","cols":80,"rows":24})";
    std::string padded = valid;
    // The resize is 37 bytes long, so 220 spaces bring it to 257, one past the limit. It is still
    // valid JSON with a valid size, which leaves the length as the only thing wrong with it.
    padded.insert(padded.size() - 1, std::string(257 - valid.size(), ' '));
    struct Case {
        const char* name;
        json::array steps;
    };
    // The first three break the rule that a valid resize opens the conversation; a ping is well
    // formed but still may not come first. The last two send a good resize and then go one byte
    // over a limit: 256 for control texts and 65536 for messages.
    const std::vector<Case> cases = {
        {"a ping first", {json::object{{"text", R"({"type":"ping"})"}}}},
        {"keystrokes first", {keys("ls\n")}},
        {"cols 1001", {resize(1001, 24)}},
        {"a 257-byte resize", {resize(80, 24), json::object{{"text", padded}}}},
        {"a 65537-byte message", {resize(80, 24), json::object{{"bytes", 65537}}}},
    };
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex);
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            // A ticket is spent by its first request, so every case starts a session of its own.
            auto ticket = co_await start();
            auto playing = test_support::play_relay_client(script(served->port(), ticket, c.steps));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(last_text(seen), R"({"type":"end","reason":"PROTOCOL_ERROR"})") << c.name;
            EXPECT_EQ(seen["close"], 1002) << c.name;
            // One subscription serves the whole loop, because the session id picks out this case's
            // end.
            auto ending = test_support::session_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            EXPECT_EQ(reason, EndReason::ProtocolError) << c.name;
        }
    });
}

TEST_F(TerminalSessions, RefusalsAfterTheDeviceAnsweredAreToldAndNoCredentialGoes) {
    PELKO_SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        std::string accepted;  // the key type accepted for the device
        std::string sealed_for;
        const char* word;
        int close;
        EndReason reason;
    };
    // sshd presents its ecdsa key, so the first case differs in key type and the second only in
    // the key itself. In the third the key matches and the password is right, but it is sealed for
    // an address the device does not have.
    const std::vector<Case> cases = {
        {"a rotated host key", "ed25519", "", "HOST_KEY_MISMATCH", 4001,
         EndReason::HostKeyMismatch},
        {"another key of the same type", "another ecdsa", "", "HOST_KEY_MISMATCH", 4001,
         EndReason::HostKeyMismatch},
        {"a credential entered for another host", "ecdsa", "198.51.100.250", "AUTH_FAILED", 1011,
         EndReason::AuthFailed},
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex);
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            // Starts each case from the address the device really has, because the session could
            // not be started with the wrongly sealed credential.
            auto trusting = trust_and_store(c.accepted);
            co_await std::move(trusting);
            auto ticket = co_await start();
            if (!c.sealed_for.empty()) {
                // Moved after the start, which would have refused it.
                auto moving = trust_and_store(c.accepted, c.sealed_for);
                co_await std::move(moving);
            }
            auto playing = test_support::play_relay_client(
                script(served->port(), ticket, json::array{resize(80, 24)}));
            auto seen = co_await std::move(playing);
            // The upgrade succeeds even though the session is refused: the device has answered by
            // then, and the client learns the reason through the end message and the close code.
            EXPECT_EQ(seen["status"], 101) << c.name;
            EXPECT_EQ(last_text(seen), fmt::format(R"({{"type":"end","reason":"{}"}})", c.word))
                << c.name;
            EXPECT_EQ(seen["close"], c.close) << c.name;
            auto ending = test_support::session_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            EXPECT_EQ(reason, c.reason) << c.name;
        }
        // Checked once over the log of all three cases: sshd would have logged a userauth-request
        // if the hub had gone on to log in with any of them.
        EXPECT_EQ(sshd_.log().find("userauth-request"), std::string::npos) << sshd_.log();
    });
}

TEST_F(TerminalSessions, ADeviceThatCannotBeOpenedGets503AndWhyIsLogged) {
    PELKO_SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        const char* change;  // made after the session's start
        const char* logged;
    };
    // The deletion has to stay last, since the reset at the top of the loop only updates settings
    // and cannot bring a device back.
    const std::vector<Case> cases = {
        {"a closed SSH port", "update devices.ssh_settings set port = 2222",
         "the device's SSH port cannot be reached"},
        {"SSH turned off", "update devices.ssh_settings set enabled = false",
         "SSH is turned off for the device"},
        {"the device deleted", "delete from devices.devices", "the device no longer exists"},
    };
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex);
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            // Undoes the previous case's change, so that the start succeeds and each case fails
            // for its own cause.
            db().run_sql(Login::Owner, "update devices.ssh_settings set port = 22, enabled = true");
            auto ticket = co_await start();
            // Made between the start and the connection: the ticket is already issued, and the hub
            // has to notice the new state when the terminal opens.
            db().run_sql(Login::Owner, c.change);
            // Created anew in each round, right before the client connects, so lines() belongs to
            // this case.
            events::process_log::Capture log("warn");
            auto playing = test_support::play_relay_client(
                script(served->port(), ticket, json::array{resize(80, 24)}));
            auto seen = co_await std::move(playing);
            // No WebSocket is opened here, so the client sees only a status; the cause is looked
            // for in the log below.
            EXPECT_EQ(seen["status"], 503) << c.name << ": " << json::serialize(seen);
            auto ending = test_support::session_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            EXPECT_EQ(reason, EndReason::GatewayError) << c.name;
            const auto lines = log.lines();
            // All three parts must stand in the same line, so that a reader of the log can tell
            // which session failed and why.
            const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find("the terminal did not open") != std::string::npos &&
                       l.find(c.logged) != std::string::npos &&
                       l.find(ticket.session) != std::string::npos;
            });
            EXPECT_TRUE(told) << c.name;
        }
    });
}

TEST_F(TerminalSessions, TheHubsStopEndsARunningShellWithHubShutdown) {
    PELKO_SKIP_UNLESS_ROOT();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        auto served = serve(ex);
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // The echoed command still reads $((6*7)), so "ready-42" proves that the shell ran it. The
        // last step never completes and keeps the client attached until the stop.
        json::array steps{resize(80, 24), keys("echo ready-$((6*7))\n"), until("never-printed")};
        // Spawned rather than awaited, because the stop has to happen while the client's script is
        // still running.
        auto client = runtime::spawn(
            ex, test_support::play_relay_client(script(served->port(), ticket, steps)));
        // The shell has started on the device.
        for (int i = 0; i < 500 && sshd_.log().find("Starting session: shell") == std::string::npos;
             ++i) {
            co_await runtime::sleep_for(20ms);
        }
        // The loop above polls for at most 500 times 20 ms, about 10 s, and then goes on
        // regardless; a shell that did not start is caught by the "ready-42" check. This pause
        // lets the output reach the client.
        co_await runtime::sleep_for(500ms);
        // Runs the shutdown inside the test process, with the server still up, so the end message
        // can be checked without a signal or a process exit. stop_test.cpp covers those.
        auto stopping = end::shut_down(hub_.pool(), *hub_.dependencies().live, clock_.now());
        auto stopped = co_await std::move(stopping);
        EXPECT_TRUE(stopped.has_value());
        auto got = co_await client.join();
        PELKO_CO_ASSERT(got.has_value());
        EXPECT_NE((*got)["output"].as_string().find("ready-42"), std::string::npos)
            << json::serialize(*got);
        EXPECT_EQ(last_text(*got), R"({"type":"end","reason":"HUB_SHUTDOWN"})");
        // 1001 is the WebSocket code for an endpoint that is going away.
        EXPECT_EQ((*got)["close"], 1001);
        auto ending = test_support::session_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::HubShutdown);
    });
}

TEST_F(TerminalSessions, AClientThatStopsReadingUnderYesEndsTimeout) {
    PELKO_SKIP_UNLESS_ROOT();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        Limits limits;
        // Shorter than the client's pause of 6 s, so the timeout falls while the client is still
        // connected but not reading.
        limits.client_idle = 2s;
        auto served = serve(ex, limits);
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // yes prints without end, so output piles up as soon as the client pauses. Waiting for
        // 100000 bytes first proves that the stream was flowing. The 6 s wait keeps the connection
        // open well past the 2 s limit, so the hub and not the client ends the session.
        json::array steps{resize(80, 24),
                          keys("yes\n"),
                          json::object{{"untilBytes", 100000}},
                          json::object{{"pause", true}},
                          json::object{{"wait", 6000}},
                          json::object{{"end", true}}};
        auto client = runtime::spawn(
            ex, test_support::play_relay_client(script(served->port(), ticket, steps)));
        // Awaited while the client is still in its pause, so the end cannot be the result of the
        // client leaving.
        auto ending = test_support::session_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::Timeout);
        auto got = co_await client.join();
        // What the paused client saw is not compared, only that its script ran to an end.
        EXPECT_TRUE(got.has_value());
    });
}

TEST_F(TerminalSessions, AWokenDeviceIsTriedAgainUntilItsPortOpens) {
    PELKO_SKIP_UNLESS_ROOT();
    // The device's SSH port refuses connections until it has "woken".
    const std::string block =
        "nft add table inet wake && nft add chain inet wake input '{ type filter hook input "
        "priority 0; }' && nft add rule inet wake input tcp dport 22 reject with tcp reset";
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        // The reset makes each attempt fail at once instead of hanging. The rule lives in a table
        // of its own, so deleting that table later opens the port again. It goes in after the
        // credential is stored and before any client connects.
        auto blocked = sshd_.host().run(block);
        PELKO_CO_ASSERT(blocked.status == 0);
        auto ex = co_await asio::this_coro::executor;
        Limits limits;
        limits.wake_retry = 300ms;
        auto served = serve(ex, limits);
        auto changes = hub_.dependencies().live->subscribe();
        const auto& live = *hub_.dependencies().live;

        // Without a wake: one attempt, refused.
        auto plain = co_await start();
        auto playing = test_support::play_relay_client(
            script(served->port(), plain, json::array{resize(80, 24)}));
        auto refused = co_await std::move(playing);
        // The control for the second half: with the port blocked and no wake, the terminal does
        // not open, so the later success must come from the retries.
        EXPECT_EQ(refused["status"], 503) << json::serialize(refused);
        auto ending = test_support::session_end(changes, plain.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::GatewayError);

        // The same device after a wake: tried every 300 ms until it answers.
        auto woken = co_await start();
        const auto session = *SessionId::parse(woken.session);
        // Takes the waiting session out, marks it as woken and puts it back under the hash of the
        // same token, so the client's ticket still opens it. This stands in for sending a real
        // wake, and has to be done before the client connects and spends the ticket.
        auto pending = live.withdraw(session);
        PELKO_CO_ASSERT(pending.has_value());
        pending->wake_sent = true;
        PELKO_CO_ASSERT(live.issue(*tickets::hash_of(woken.token), std::move(*pending)));
        json::array steps{resize(80, 24), keys("stty size\n"), until("24 80"), keys("exit\n")};
        auto client = runtime::spawn(
            ex, test_support::play_relay_client(script(served->port(), woken, steps)));
        // Waits, for at most about 5 s, until the hub has taken up the session, so the pause that
        // follows is spent on attempts and not on the client's start.
        for (int i = 0; i < 500 && !live.has_tunnel(session); ++i) {
            co_await runtime::sleep_for(10ms);
        }
        // A few refused attempts, then the port opens.
        co_await runtime::sleep_for(1500ms);
        auto opened = sshd_.host().run("nft delete table inet wake");
        EXPECT_EQ(opened.status, 0) << opened.output;
        auto got = co_await client.join();
        PELKO_CO_ASSERT(got.has_value());
        // The client asked only once, and the hub held its request through the refusals; a 503
        // like the one above would mean that it gave up early.
        EXPECT_EQ((*got)["status"], 101) << json::serialize(*got);
        EXPECT_NE((*got)["output"].as_string().find("24 80"), std::string::npos);
        EXPECT_EQ(last_text(*got), R"({"type":"end","reason":"REMOTE_CLOSED"})");
        auto ending2 = test_support::session_end(changes, woken.session);
        auto reason2 = co_await std::move(ending2);
        EXPECT_EQ(reason2, EndReason::RemoteClosed);
    });
}

TEST_F(TerminalSessions, PingsKeepASilentRelayAliveAndTheHubPingsWhenItSendsNothing) {
    PELKO_SKIP_UNLESS_ROOT();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        Limits limits;
        // Shorter than the 700 ms between the client's own messages, so the hub has a reason to
        // ping in the gaps of a quiet shell.
        limits.ping = 300ms;
        limits.client_idle = 2s;
        auto served = serve(ex, limits);
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // Five pings 700 ms apart outlast the 2 s of allowed silence.
        json::array steps{resize(80, 24)};
        // Five waits of 700 ms make 3.5 s, longer than the 2 s limit, while each single gap stays
        // below it. Without the pings counting as signs of life, the session would end before the
        // client's close.
        for (int i = 0; i < 5; ++i) {
            steps.push_back(json::object{{"wait", 700}});
            steps.push_back(json::object{{"text", R"({"type":"ping"})"}});
        }
        steps.push_back(json::object{{"close", 1000}});
        auto playing = test_support::play_relay_client(script(served->port(), ticket, steps));
        auto seen = co_await std::move(playing);
        // The client's own code comes back, which shows that the script reached its last step and
        // was not cut off by the idle limit.
        EXPECT_EQ(seen["close"], 1000) << json::serialize(seen);
        const auto& texts = seen["texts"].as_array();
        // Searched for anywhere in the list, because the number of pings and their places depend
        // on timing.
        EXPECT_NE(std::find(texts.begin(), texts.end(), json::value(R"({"type":"ping"})")),
                  texts.end())
            << json::serialize(seen);
        auto ending = test_support::session_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        // A normal close from the browser counts as the operator's decision, in contrast to the
        // Timeout of a client that goes silent.
        EXPECT_EQ(reason, EndReason::Operator);
    });
}

TEST_F(TerminalSessions, InputTheShellDoesNotReadEndsTheSessionWhileOutputFlows) {
    PELKO_SKIP_UNLESS_ROOT();
    with_hub([&]() -> asio::awaitable<void> {
        co_await trust_and_store();
        auto ex = co_await asio::this_coro::executor;
        Limits limits;
        // The limit under test: how long one write towards the device may wait. It is short, so
        // the stalled write ends the session soon after the buffers are full.
        limits.device_write = 2s;
        auto served = serve(ex, limits);
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start();
        // The loop never reads its input, which the terminal keeps (not in
        // lines, which it would drop when full): typing fills it, then the
        // channel's window, and a write waits.
        json::array steps{resize(80, 24),
                          keys("stty -icanon; while :; do echo tick; sleep 0.2; done\n"),
                          until("tick")};
        // 64 messages of 65536 bytes make 4 MiB, meant to be more than the terminal and the
        // channel window take in. Each message has exactly the largest accepted size; one more
        // byte would end the session as PROTOCOL_ERROR instead.
        for (int i = 0; i < 64; ++i) {
            steps.push_back(json::object{{"bytes", 65536}});
        }
        json::object s = script(served->port(), ticket, steps);
        s["limit"] = 60000;
        auto playing = test_support::play_relay_client(std::move(s));
        auto seen = co_await std::move(playing);
        EXPECT_EQ(last_text(seen), R"({"type":"end","reason":"GATEWAY_ERROR"})") << seen["timeout"];
        // 1011 reports a failure on the hub's side, unlike the 1002 that bad input gets: the
        // client did nothing wrong here.
        EXPECT_EQ(seen["close"], 1011);
        const std::string output(seen["output"].as_string());
        // The last "tick" must come after the last "a" of the output, so the loop was still
        // printing once the echo of the typed bytes had stopped. Output that keeps flowing must
        // not hide that the input is stuck.
        EXPECT_GT(output.rfind("tick"), output.rfind('a')) << output.substr(output.size() - 200);
        auto ending = test_support::session_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::GatewayError);
    });
}

}  // namespace
}  // namespace hub::fleet::sessions::terminal
