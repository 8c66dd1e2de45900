// The link API against the built link agent: `pelko-link hub` on a state
// folder of its own, on a relay of its own on loopback, its devices
// permitted and its state read through `pelko-link ctl`, and a device of the
// mesh played by the mesh_node test tool.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/link/graphql.hpp"
#include "fleet/link/graphql/change.hpp"
#include "support/program.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::link {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::Login;

// Upper limits, apart from kPoll: a wait ends as soon as its line, exit or count shows, so a
// generous limit costs time only when something has gone wrong.
constexpr auto kStart = 30s;
constexpr auto kCtl = 35s;
constexpr auto kStop = 10s;
constexpr auto kStreamOpen = 30s;
constexpr auto kPoll = 50ms;

#if defined(PELKO_LINK_BINARY) && defined(PELKO_LINK_RELAY_BINARY) && \
    defined(PELKO_MESH_NODE_BINARY)

std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// A program with its standard error read as its output.
void start(std::optional<test_support::Running>& into, const std::string& program,
           std::vector<std::string> args) {
    // The program arrives as $0 and its arguments as "$@", so none of them is split or expanded by
    // the shell. Because of exec the program takes the shell's place: a signal sent to the child
    // reaches the program itself, and the exit status read later is the program's own.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", program};
    shell.insert(shell.end(), args.begin(), args.end());
    into.emplace("/bin/sh", shell, std::vector<std::string>{"PATH=/usr/bin:/bin"});
}

class LinkAgent : public test_support::SignedInApi {
  protected:
    // The order matters: the folder must exist before the agent gets it as its state folder, and
    // the relay must have printed its address before start_agent passes that address on.
    void SetUp() override {
        SignedInApi::SetUp();
        std::string tmpl = "/tmp/link-agent-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        fs::create_directory(state());
        // Mode 0700 whatever the umask is; a folder that others can reach makes the hub's calls
        // fail as exposed, which the last test of this fixture brings about on purpose.
        fs::permissions(state(), fs::perms::owner_all);
        hub_.config.link_control = state() / "control.sock";

        // Port 0 lets the kernel choose a free port, so runs side by side do not collide. The real
        // port is known only from the line the relay prints, and what follows the fixed prefix
        // becomes relay_at_.
        start(relay_, PELKO_LINK_RELAY_BINARY, {"-listen", "127.0.0.1:0"});
        const auto listening = relay_->wait_for_line(
            [](const std::string& l) { return l.starts_with("pelko-link-relay: listening on "); },
            kStart);
        ASSERT_TRUE(listening.has_value());
        relay_at_ = listening->substr(std::string_view("pelko-link-relay: listening on ").size());
        start_agent();
    }
    // Stops each program before the one it depends on: the device, then the agent, then the relay.
    // The folder goes last, when no program uses it any more, and the error_code overload keeps a
    // failed removal from throwing.
    void TearDown() override {
        device_.reset();
        agent_.reset();
        relay_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path state() const { return folder_ / "state"; }

    void start_agent() {
        start(agent_, PELKO_LINK_BINARY,
              {"hub", "-state", state().native(), "-target", (folder_ / "hub.sock").native(),
               "-relay", relay_at_});
        const auto ready = agent_->wait_for_line(
            [](const std::string& l) {
                return l.find("msg=\"the hub link is ready\"") != std::string::npos;
            },
            kStart);
        // The output so far goes into the failure text, standard error included, because start()
        // merges the two. A fatal failure here leaves only this function, but gtest then skips the
        // test body as well, since it happened during SetUp.
        ASSERT_TRUE(ready.has_value()) << json::serialize(json::value_from(agent_->out_lines()));
    }

    // One verb through `pelko-link ctl`; its result.
    json::value ctl(const std::string& verb, std::optional<json::value> args = std::nullopt) {
        std::vector<std::string> argv = {"ctl", "-state", state().native(), verb};
        if (args) {
            argv.push_back(json::serialize(*args));
        }
        const auto done = test_support::run_program(PELKO_LINK_BINARY, argv, {}, kCtl);
        EXPECT_EQ(done.status, 0) << verb << ": " << done.err;
        return done.status == 0 ? json::parse(done.out) : json::value();
    }

    // The key is the digit repeated 64 times, so two devices in one test need different digits.
    // The record is read back from devices.list because the tests compare its fingerprint, which
    // is not chosen here.
    json::value permit(const std::string& name, char digit) {
        const std::string key = "nodekey:" + std::string(64, digit);
        ctl("devices.permit", json::object{{"key", key}, {"name", name}});
        const json::value listed = ctl("devices.list");
        for (const auto& d : listed.as_array()) {
            if (d.at("key").as_string() == key) {
                return d;
            }
        }
        ADD_FAILURE() << "devices.list lacks " << name;
        return {};
    }

    // Rows are joined with semicolons in the order they were written, with id settling equal
    // times. Without coalesce an empty table would give null instead of the empty string that
    // tests compare with.
    std::string audit() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(action || ' ' || change::text, ';' order by at, id), '') "
            "from events.audit_log where target_type = 'link'");
    }
    std::string events() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(message, ';' order by at, id), '') from "
            "events.event_log where source = 'access'");
    }

    // A JSON string literal is also a valid GraphQL one here, so quotes and control characters in
    // the name arrive as data and cannot end the argument early.
    static std::string invite(std::string_view name) {
        return "mutation { createLinkInvite(name: " + json::serialize(json::string(name)) +
               ") { invite expiresAt } }";
    }
    static std::string revoke(std::string_view key) {
        return "mutation { revokeLinkDevice(key: " + json::serialize(json::string(key)) + ") }";
    }

    // The programs are optional so that TearDown can end them in a chosen order; device_ stays
    // empty except in the test that opens a stream.
    fs::path folder_;
    std::string relay_at_;
    std::optional<test_support::Running> relay_;
    std::optional<test_support::Running> agent_;
    std::optional<test_support::Running> device_;
};

// Looks at the first error only, and throws if the answer has no errors, so an unexpected success
// fails the test too.
std::string code_of(const json::value& answer) {
    return std::string(answer.at("errors").at(0).at("extensions").at("code").as_string());
}

std::string message_of(const json::value& answer) {
    return std::string(answer.at("errors").at(0).at("message").as_string());
}

TEST_F(LinkAgent, InvitesAndRevokesAtTheAgentWithTheirAuditRows) {
    const json::value desk = permit("desk", 'd');
    // Inside these coroutines the checks are EXPECT_ ones: the ASSERT_ macros leave with a plain
    // return, which a coroutine does not allow.
    with_hub([&]() -> asio::awaitable<void> {
        auto listed =
            co_await post("{ linkDevices { key fingerprint name address path streams } }");
        const auto& devices = listed.at("data").at("linkDevices").as_array();
        EXPECT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices.at(0).at("key"), desk.at("key"));
        EXPECT_EQ(devices.at(0).at("fingerprint"), desk.at("fingerprint"));
        EXPECT_EQ(devices.at(0).at("name"), "desk");
        // The device was permitted but never connected, so there is no path yet.
        EXPECT_EQ(devices.at(0).at("path"), "NONE");

        auto made = co_await post(invite("laptop"));
        const auto& shown = made.at("data").at("createLinkInvite");
        EXPECT_TRUE(shown.at("invite").as_string().starts_with("pelko-invite.1.")) << made;
        // The agent's rule refuses what the hub's lets through; nothing is
        // written for it.
        auto refused = co_await post(invite(" desk "));
        EXPECT_EQ(code_of(refused), "VALIDATION") << refused;

        auto closed = co_await post(revoke(std::string(desk.at("key").as_string())));
        EXPECT_EQ(closed.at("data").at("revokeLinkDevice"), 0) << closed;
    });
    // The agent's own view after the hub has stopped serving: one open invite shows that the
    // refused " desk " left nothing behind, and the empty device list that the revocation reached
    // the agent.
    const auto open = ctl("invites.list").as_array();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.at(0).at("name"), "laptop");
    EXPECT_EQ(ctl("devices.list"), json::array());

    // The first 19 characters are the date and time down to whole seconds, as in
    // 2026-03-01T10:15:00. The audit entry drops the fraction, so only a Z is added to this for
    // the comparison.
    const std::string expiry = std::string(open.at(0).at("expires").as_string()).substr(0, 19);
    EXPECT_EQ(audit(), R"(create {"device": "laptop", "expiresAt": ")" + expiry +
                           R"(Z"};delete {"device": "desk", "fingerprint": ")" +
                           std::string(desk.at("fingerprint").as_string()) +
                           R"(", "streamsClosed": 0})");
    EXPECT_EQ(events(), "Made a link invite for the device laptop.;Revoked the device desk (" +
                            std::string(desk.at("fingerprint").as_string()) + ") from the link.");
}

// A new invite, served over a real connection: once the client has it, no
// copy of it is left in the hub's memory.
TEST_F(LinkAgent, LeavesNoCopyOfANewInviteOnceAnswered) {
    with_hub([&]() -> asio::awaitable<void> {
        // The text that stands right before the secret in the answer, which marks where the invite
        // starts.
        std::string before(R"("invite":")");
        auto asking = hub_.copies_left(invite("laptop"), json::object(),
                                       test_support::Headers(bearer_), std::move(before), 0);
        auto left = co_await std::move(asking);
        // Finding no copies says something only if the invite was really sent, so that is checked
        // along with the counts.
        EXPECT_TRUE(left.served);
        EXPECT_EQ(left.whole, 0u);
        EXPECT_EQ(left.tail, 0u);
    });
}

// A device of the mesh on a key of the test's (the mesh_node tool) opens one
// stream to the hub; the hub's link socket holds it in its queue.
TEST_F(LinkAgent, RevokingADeviceClosesItsOpenStream) {
    // sodium_init gives 0 the first time and 1 when the library is already set up; only a negative
    // value is a failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    unsigned char secret[crypto_scalarmult_SCALARBYTES];
    unsigned char public_key[crypto_scalarmult_BYTES];
    // A fresh key pair for each run. The agent is told the public half and the device tool gets
    // the secret half, so the two must come from the same pair for the device to be let in.
    randombytes_buf(secret, sizeof secret);
    ASSERT_EQ(crypto_scalarmult_base(public_key, secret), 0);
    const std::string key = "nodekey:" + hex(public_key, sizeof public_key);
    ctl("devices.permit", json::object{{"key", key}, {"name", "phone"}});
    const json::value address = ctl("address.show");
    ASSERT_TRUE(address.is_string());

    // This socket stands where the hub's own would be, at the path the agent was started with as
    // its target. It has to listen before the device opens a stream, or there would be nothing to
    // connect to.
    const int target = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // The structure starts zeroed and at most size - 1 bytes are copied, so the path always ends
    // in a zero byte.
    std::strncpy(at.sun_path, (folder_ / "hub.sock").c_str(), sizeof at.sun_path - 1);
    ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::chmod(at.sun_path, 0600), 0);
    // Nothing ever accepts: the kernel completes the connection and keeps it in this queue, which
    // holds the stream open until the revocation closes it.
    ASSERT_EQ(::listen(target, 16), 0);

    start(device_, PELKO_MESH_NODE_BINARY,
          {"device", "-address", std::string(address.as_string()), "-listen", "127.0.0.1:0", "-key",
           "privkey:" + hex(secret, sizeof secret)});
    const auto listening = device_->wait_for_line(
        [](const std::string& l) { return l.starts_with("listening "); }, kStart);
    ASSERT_TRUE(listening.has_value());
    // A stream opened while the path moves from the relay to the direct
    // carrier can be reset with it.
    ASSERT_TRUE(
        device_->wait_for_line([](const std::string& l) { return l == "path direct"; }, kStart));
    const int stream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The number starts after the 10 characters of "listening ", so the line has to carry a bare
    // port, such as "listening 40123".
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listening->substr(10))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stream, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    const auto open_by = std::chrono::steady_clock::now() + kStreamOpen;
    std::string fingerprint;
    // connect() succeeds as soon as the local listener takes the connection, before the stream has
    // crossed the mesh. Only the agent's own count shows that it is open, and revoking earlier
    // could report 0 closed streams. The fingerprint is picked up on the way for the texts
    // compared below.
    for (bool open = false; !open;) {
        ASSERT_LT(std::chrono::steady_clock::now(), open_by) << "the stream did not open";
        const json::value listed = ctl("devices.list");
        for (const auto& d : listed.as_array()) {
            if (d.at("key").as_string() == key) {
                open = d.at("streams").as_int64() == 1;
                fingerprint = d.at("fingerprint").as_string();
            }
        }
        if (!open) {
            std::this_thread::sleep_for(kPoll);  // between two readings of the agent's count
        }
    }
    with_hub([&]() -> asio::awaitable<void> {
        auto closed = co_await post(revoke(key));
        EXPECT_EQ(closed.at("data").at("revokeLinkDevice"), 1) << closed;
    });
    ::close(stream);
    ::close(target);
    // The device was permitted through ctl and not through the hub, so the revocation is the only
    // row.
    EXPECT_EQ(audit(), R"(delete {"device": "phone", "fingerprint": ")" + fingerprint +
                           R"(", "streamsClosed": 1})");
    EXPECT_EQ(events(), "Revoked the device phone (" + fingerprint + ") from the link.");
}

TEST_F(LinkAgent, WithoutItsAuditEntryAnInviteIsCancelledAndARevocationStays) {
    const json::value desk = permit("desk", 'e');
    // Makes the audit insert fail for the hub's role while the rest of the database keeps working,
    // so the agent has already acted when the hub finds that it cannot record the change.
    hub_.database().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
    with_hub([&]() -> asio::awaitable<void> {
        auto made = co_await post(invite("laptop"));
        EXPECT_EQ(code_of(made), "INTERNAL");
        EXPECT_EQ(message_of(made), graphql::change::kInviteCancelled);
        EXPECT_TRUE(made.at("data").is_null());
        auto revoked = co_await post(revoke(std::string(desk.at("key").as_string())));
        EXPECT_EQ(code_of(revoked), "INTERNAL");
        EXPECT_EQ(message_of(revoked), graphql::change::kRevokedUnrecorded);
    });
    // Both lists are empty for different reasons: the invite was made and then cancelled, while
    // the device was revoked and not put back.
    EXPECT_EQ(ctl("invites.list"), json::array());
    EXPECT_EQ(ctl("devices.list"), json::array());
    EXPECT_EQ(audit(), "");
    // The event log was still open to inserts, yet it has no row either: a change without its
    // audit entry leaves no message.
    EXPECT_EQ(events(), "");
}

TEST_F(LinkAgent, AnOpenFolderOrAStoppedAgentIsUnavailableWithOneWarningEach) {
    events::process_log::Capture log("warn");
    ::chmod(state().c_str(), 0755);
    with_hub([&]() -> asio::awaitable<void> {
        auto exposed = co_await post("{ linkDevices { key } }");
        EXPECT_EQ(code_of(exposed), "UNAVAILABLE");
        EXPECT_EQ(message_of(exposed), graphql::kExposedSentence);
    });
    ::chmod(state().c_str(), 0700);
    // The folder is private again by now; otherwise the next call would fail as exposed a second
    // time and never show the stopped agent.
    agent_->signal(SIGTERM);
    // Waiting for the exit makes sure the agent is gone before the hub calls it, and status 0
    // shows that it ended in an orderly way on SIGTERM.
    EXPECT_EQ(agent_->wait(kStop).status, 0);
    with_hub([&]() -> asio::awaitable<void> {
        auto stopped = co_await post("{ linkDevices { key } }");
        EXPECT_EQ(code_of(stopped), "UNAVAILABLE");
        EXPECT_EQ(message_of(stopped), graphql::kNotRunningSentence);
    });
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines()) {
        const json::value entry = json::parse(line);
        const auto& fields = entry.at("fields");
        if (fields.at("message") == "link control call failed") {
            warnings.push_back(std::string(fields.at("fault").as_string()) + " " +
                               std::string(fields.at("rule").as_string()));
        }
    }
    // Each entry is the fault, a space and the rule. A stopped agent has an empty rule, hence the
    // space at the end.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "exposed the socket's folder is another user's, or others can reach it",
                            "not_running "}));
}

#else

// A plain TEST can use the fixture's name because the class does not exist in this branch; gtest
// refuses to mix TEST and TEST_F in one suite. The skip keeps the suite visible in the results.
TEST(LinkAgent, NeedsTheBuiltAgent) {
    GTEST_SKIP() << "pelko-link is not part of this build";
}

#endif

}  // namespace
}  // namespace hub::fleet::link
