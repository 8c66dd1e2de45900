/*
 * Tests the hub's GraphQL fields for link devices and invites, from the plain functions up to
 * whole requests. The first tests call the cleaning, validation and audit text functions directly.
 * The LinkApi tests then post queries to a hub whose control socket is served by a Python script,
 * which prints each request it gets. A test usually calls serve(), sends its queries inside
 * with_hub and then compares three traces: the verbs the script was asked, the audit rows and the
 * event messages. A test that skips serve() sees a hub with no agent behind its socket.
 */
#include "fleet/link/graphql.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/link/graphql/change.hpp"
#include "support/program.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::link {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::Headers;
using test_support::Login;
using test_support::TokenRequest;

constexpr auto kReady = 10s;

// A well-formed record for tests to spoil one field at a time. It has no relay, its expiry lies
// well after the epoch, and its fingerprint is a fixed text unrelated to the key.
model::ListedDevice device(std::string name) {
    model::ListedDevice d;
    d.key = "mkey:" + std::string(64, 'a');
    d.fingerprint = "0a1b2c3d";
    d.name = std::move(name);
    d.address = *scalars::parse_ip("fd7a:115c:a1e0:0:0:0:0:1");
    d.expires = model::Instant{} + std::chrono::days(20'000);
    d.streams = 2;
    return d;
}

TEST(LinkObjects, ShowTheRecordCleanedClampedAndWithoutAnEpochExpiry) {
    // The tab and the zero-width space are dropped before the cut to 64 characters: "laptop" takes
    // 6, so 58 of the 100 x's remain.
    model::ListedDevice d = device(std::string("lap\ttop\u200b") + std::string(100, 'x'));
    d.key += "\t";
    d.fingerprint = std::string(40, 'f');
    d.relay = std::string(300, 'r');
    d.path = model::LinkPath::Relayed;
    // 2^40 does not fit GraphQL's Int, which has 32 bits, so the count is shown as the largest Int
    // instead of wrapping or failing the field.
    d.streams = std::int64_t{1} << 40;
    const json::value shown = graphql::device_value(d);
    EXPECT_EQ(shown.at("key").as_string(), d.key);  // passed back unchanged to revoke
    EXPECT_EQ(shown.at("name").as_string(), "laptop" + std::string(58, 'x'));
    EXPECT_EQ(shown.at("fingerprint").as_string(), std::string(16, 'f'));
    EXPECT_EQ(shown.at("relay").as_string(), std::string(253, 'r'));
    EXPECT_EQ(shown.at("address"), "fd7a:115c:a1e0::1");
    EXPECT_EQ(shown.at("path"), "RELAYED");
    EXPECT_EQ(shown.at("streams"), 2147483647);

    // The other end of each rule: no relay is null, a name of control characters alone becomes
    // empty instead of null, a negative count becomes 0 and an expiry at the epoch becomes null.
    d.relay.reset();
    d.name = "\x01\x02";
    d.streams = -5;
    d.expires = model::Instant{};
    const json::value other = graphql::device_value(d);
    EXPECT_TRUE(other.at("relay").is_null());
    EXPECT_EQ(other.at("name"), "");
    EXPECT_EQ(other.at("streams"), 0);
    EXPECT_TRUE(other.at("expiresAt").is_null());

    // The limit is strict: the epoch itself and anything before it count as no expiry, and one
    // microsecond later is already a real one.
    const struct {
        model::Instant at;
        bool shown;
    } expiries[] = {
        {model::Instant{}, false},
        {model::Instant{} - std::chrono::days(719'162), false},  // 0001-01-01
        {model::Instant{} + std::chrono::microseconds(1), true},
        {model::Instant{} + std::chrono::days(1), true},
    };
    for (const auto& e : expiries) {
        EXPECT_EQ(graphql::shown_expiry(e.at).has_value(), e.shown);
    }
}

TEST(LinkRules, NamesAndKeysAreCountedInCharacters) {
    // Each of these characters takes four bytes in UTF-8, so 64 of them are 256 bytes. The name is
    // allowed and one more letter is not, which a limit counted in bytes would get wrong.
    std::string four_byte;
    for (int i = 0; i < 64; ++i) {
        four_byte += "\U0001F600";
    }
    // Refused are the empty name, more than 64 characters, and control characters, including DEL
    // and U+0085 from the upper range. Spaces alone or at the ends pass here and are left for the
    // agent to judge, and a zero-width space passes although it is removed when a name is shown.
    const struct {
        std::string name;
        bool allowed;
    } names[] = {
        {"", false},
        {std::string(64, 'n'), true},
        {std::string(65, 'n'), false},
        {four_byte, true},
        {four_byte + "n", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\u0085", false},
        {"   ", true},
        {"a\u200bb", true},
        {" padded ", true},
    };
    for (const auto& n : names) {
        EXPECT_EQ(graphql::name_allowed(n.name), n.allowed) << n.name;
    }
    // A key is only measured, from 1 to 256 characters; its form is not looked at.
    EXPECT_FALSE(graphql::key_allowed(""));
    EXPECT_TRUE(graphql::key_allowed(std::string(256, 'k')));
    EXPECT_FALSE(graphql::key_allowed(std::string(257, 'k')));
}

TEST(LinkAudit, EntriesHoldTheCleanedTextsAndNoSecret) {
    // The 750 milliseconds are there to be lost: the entry below shows 10:15:00Z, in whole
    // seconds.
    model::MadeInvite made{
        credentials::secret::Secret(std::string_view("pelko-invite:secret")),
        model::Instant{} + std::chrono::seconds(1'772'360'100) + std::chrono::milliseconds(750)};
    // The line break goes first and the cut to 64 characters follows, so "desk" keeps 60 of the
    // 100 d's. The message and the stored entry must hold the same cleaned name.
    const auto invite = graphql::change::invite_made("desk\n" + std::string(100, 'd'), made);
    EXPECT_EQ(invite.message,
              "Made a link invite for the device desk" + std::string(60, 'd') + ".");
    EXPECT_EQ(json::serialize(invite.change), R"({"device":"desk)" + std::string(60, 'd') +
                                                  R"(","expiresAt":"2026-03-01T10:15:00Z"})");
    EXPECT_EQ(json::serialize(invite.change).find("secret"), std::string::npos);

    // The record itself says 2 streams and the call says 3. The entry has to show the 3, the
    // number really closed, and not the one listed earlier.
    const auto revoked = graphql::change::device_revoked(device("desk"), 3);
    EXPECT_EQ(revoked.message, "Revoked the device desk (0a1b2c3d) from the link.");
    EXPECT_EQ(json::serialize(revoked.change),
              R"({"device":"desk","fingerprint":"0a1b2c3d","streamsClosed":3})");
}

// The hub's API with the stand-in agent on a private control socket.
class LinkApi : public test_support::SignedInApi {
  protected:
    // Points the hub at a socket path where nothing listens yet; serve() fills it. mkdtemp creates
    // the folder with mode 0700, which the hub's check of the socket's folder needs.
    void SetUp() override {
        SignedInApi::SetUp();
        std::string tmpl = "/tmp/link-api-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        hub_.config.link_control = socket_path();
    }
    // The script is stopped before its folder is removed, and a failed removal is ignored so that
    // it cannot fail the test.
    void TearDown() override {
        agent_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path socket_path() const { return folder_ / "control.sock"; }

    // Starts the script on the given device list; extra holds further flags, such as a fixed
    // expiry. Call it before the first query that should reach the agent.
    void serve(const json::array& devices, std::vector<std::string> extra = {}) {
        const fs::path file = folder_ / "devices.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the script starts and can read it.
        std::ofstream(file) << json::serialize(devices);
        std::vector<std::string> args = {
            std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/link/agent_stand_in.py",
            socket_path().native(), file.native()};
        args.insert(args.end(), extra.begin(), extra.end());
        agent_.emplace("/usr/bin/python3", args, std::vector<std::string>{});
        // Queries sent before this line could find no socket and come back as unavailable.
        ASSERT_TRUE(
            agent_->wait_for_line([](const std::string& l) { return l == "ready"; }, kReady));
    }

    // The verbs the agent was asked, in order. A request of the test's own
    // goes last, so every earlier one has been printed once it shows.
    std::vector<std::string> verbs() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, socket_path().c_str(), sizeof to.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The line break ends the request.
        constexpr std::string_view mark = "{\"verb\":\"test.mark\"}\n";
        EXPECT_EQ(::write(fd, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
        // The lines are printed in the order of the requests, so once the mark shows, the output
        // holds all that the hub asked before it. Reading out_lines() without this wait could miss
        // the last verbs.
        EXPECT_TRUE(agent_->wait_for_line(
            [](const std::string& l) { return l.find("test.mark") != std::string::npos; }, kReady));
        ::close(fd);
        std::vector<std::string> out;
        for (const std::string& line : agent_->out_lines()) {
            // Marks of earlier calls stay in the output, so they are filtered out too; that lets a
            // test call this more than once. The verbs add up from the start of the script and are
            // not reset between calls.
            if (line.starts_with("request ") && line.find("test.mark") == std::string::npos) {
                out.push_back(json::parse(line.substr(8)).at("verb").as_string().c_str());
            }
        }
        return out;
    }

    // The names the agent was asked to make invites for.
    std::vector<std::string> invited() {
        // Sends no mark of its own, so call verbs() first: its wait is what guarantees that the
        // lines are there.
        std::vector<std::string> out;
        for (const std::string& line : agent_->out_lines()) {
            if (line.starts_with("request ") && line.find("invites.make") != std::string::npos) {
                out.push_back(
                    json::parse(line.substr(8)).at("args").at("name").as_string().c_str());
            }
        }
        return out;
    }

    // The fingerprint is the 8 characters after "mkey:", so a key of b's gives "bbbbbbbb". No
    // relay is set, which the API shows as null.
    static json::object listed(std::string name, std::string key, std::int64_t streams) {
        return {{"key", key},
                {"fingerprint", key.substr(5, 8)},
                {"name", name},
                {"address", "fd7a:115c:a1e0::2"},
                {"permitted", "2026-12-01T00:00:00Z"},
                {"expires", "2027-05-30T00:00:00Z"},
                {"streams", streams},
                {"path", "direct"}};
    }

    // Takes in every row, whatever its target, so a stray entry of another kind would fail the
    // comparison as well. The spaces after colons in the expected texts come from the database's
    // own rendering of JSON.
    std::string audit() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || target_id || ' ' "
            "|| change::text, ';' order by at, id), '') from events.audit_log");
    }
    std::string events() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(source || ' ' || severity || ' ' || message, ';' order "
            "by at, id), '') from events.event_log");
    }

    // Control characters are written as escapes, so a name with a tab makes a valid query and is
    // refused by the name rule, not by the GraphQL parser.
    static std::string invite(std::string_view name) {
        return "mutation { createLinkInvite(name: " + json::serialize(json::string(name)) +
               ") { invite expiresAt } }";
    }
    static std::string revoke(std::string_view key) {
        return "mutation { revokeLinkDevice(key: " + json::serialize(json::string(key)) + ") }";
    }

    // agent_ is empty until serve() is called, so tests that never call it have no script to stop.
    fs::path folder_;
    std::optional<test_support::Running> agent_;
};

// Throws when the answer holds no errors, so a request that should have failed and did not is
// noticed here.
std::string code_of(const json::value& answer) {
    return std::string(answer.at("errors").at(0).at("extensions").at("code").as_string());
}

std::string message_of(const json::value& answer) {
    return std::string(answer.at("errors").at(0).at("message").as_string());
}

TEST_F(LinkApi, WithoutAControlSocketEveryFieldIsUnavailableAndAnApiKeyIsRefusedFirst) {
    // Undoes what SetUp configured, before the hub starts serving.
    hub_.config.link_control.reset();
    with_hub([&]() -> asio::awaitable<void> {
        // The empty name and the empty key would both break the input rules, yet the answer is
        // UNAVAILABLE: whether the link is set up is decided before the input is looked at.
        for (const std::string& q :
             {std::string("{ linkDevices { key } }"), invite(""), revoke("")}) {
            auto answer = co_await post(q);
            EXPECT_EQ(code_of(answer), "UNAVAILABLE") << q;
            EXPECT_EQ(message_of(answer), graphql::kOffSentence) << q;
        }
        // The key has write scope, so it is the kind of token that is refused. FORBIDDEN comes
        // even with the link off, which shows that the token is judged before the configuration.
        auto key = co_await hub_.issue(
            TokenRequest(access::AccessKind::ApiKey, access::AccessScope::Write));
        auto refused = co_await hub_.post(invite("desk"), {}, Headers(key.bearer()));
        EXPECT_EQ(code_of(refused.json), "FORBIDDEN");
        EXPECT_EQ(message_of(refused.json),
                  "This token cannot do that. Sign in to the hub to do it.");
    });
}

TEST_F(LinkApi, ListsTheDevicesInTheAgentsOrder) {
    // Given as b before a, so that any sorting by name or key would show.
    serve(json::array{listed("b", "mkey:" + std::string(64, 'b'), 0),
                      listed("a", "mkey:" + std::string(64, 'a'), 1)});
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(
            "{ linkDevices { key fingerprint name address path relay expiresAt "
            "streams } }");
        // Compared as text to fix the order of fields, which follows the query, and the forms as
        // well: "direct" becomes DIRECT, the missing relay is null and the expiry ends in +00:00
        // instead of Z.
        EXPECT_EQ(json::serialize(answer.at("data").at("linkDevices")),
                  R"([{"key":"mkey:)" + std::string(64, 'b') +
                      R"(","fingerprint":"bbbbbbbb","name":"b","address":"fd7a:115c:a1e0::2",)"
                      R"("path":"DIRECT","relay":null,"expiresAt":"2027-05-30T00:00:00+00:00",)"
                      R"("streams":0},{"key":"mkey:)" +
                      std::string(64, 'a') +
                      R"(","fingerprint":"aaaaaaaa","name":"a","address":"fd7a:115c:a1e0::2",)"
                      R"("path":"DIRECT","relay":null,"expiresAt":"2027-05-30T00:00:00+00:00",)"
                      R"("streams":1}])");
    });
}

TEST_F(LinkApi, MakesAnInviteShownOnceWithItsAuditEntryAndNoStore) {
    // The fraction in the expiry tells the two uses apart: the answer keeps the .750 and the audit
    // entry drops it.
    serve(json::array{}, {"--invite-expires", "2026-12-28T10:15:00.750Z"});
    with_hub([&]() -> asio::awaitable<void> {
        for (const std::string& bad :
             {std::string(""), std::string(65, 'n'), std::string("a\tb"), std::string("a\u0085")}) {
            auto answer = co_await hub_.post(invite(bad), {}, Headers(bearer_));
            EXPECT_EQ(code_of(answer.json), "VALIDATION") << bad;
            EXPECT_EQ(
                answer.json.at("errors").at(0).at("extensions").at("fields").at(0).at("field"),
                "name");
            // These names are refused before an invite is asked for, and such an answer does not
            // carry the no-store header.
            EXPECT_FALSE(answer.header("cache-control").has_value());
        }
        // None of the four names reached the agent; the hub's rule stopped them all.
        EXPECT_TRUE(verbs().empty());

        auto made = co_await hub_.post(invite("desk"), {}, Headers(bearer_));
        // The answer holds the secret, so no cache may keep it.
        EXPECT_EQ(made.header("cache-control"), "no-store");
        const auto& shown = made.json.at("data").at("createLinkInvite");
        EXPECT_TRUE(shown.at("invite").as_string().starts_with("pelko-invite:"));
        EXPECT_EQ(shown.at("expiresAt"), "2026-12-28T10:15:00.750+00:00");
        // Sent as it is: the agent's own rule refuses what the hub's lets
        // through, and the refusal lands on the name.
        for (const std::string& spaced : {std::string(" desk "), std::string("   ")}) {
            auto refused = co_await hub_.post(invite(spaced), {}, Headers(bearer_));
            EXPECT_EQ(code_of(refused.json), "VALIDATION");
            EXPECT_EQ(refused.json.at("errors")
                          .at(0)
                          .at("extensions")
                          .at("fields")
                          .at(0)
                          .at("message")
                          .as_string(),
                      graphql::kNameSentence);
            // Here the agent was asked, and the answer is marked no-store even though it was a
            // refusal.
            EXPECT_EQ(refused.header("cache-control"), "no-store");
        }
    });
    // Three requests for the one success and the two refusals by the agent. The names go out with
    // their spaces, not trimmed.
    EXPECT_EQ(verbs(), (std::vector<std::string>{"invites.make", "invites.make", "invites.make"}));
    EXPECT_EQ(invited(), (std::vector<std::string>{"desk", " desk ", "   "}));
    // A single row for the single invite that was made: the refusals by the hub and by the agent
    // leave none.
    EXPECT_EQ(audit(), R"(create link link {"device": "desk", "expiresAt": )"
                       R"("2026-12-28T10:15:00Z"})");
    EXPECT_EQ(events(), "access info Made a link invite for the device desk.");
}

// The invite names what started the hub, so that the page can say how its
// link is given a relay that other computers reach.
TEST_F(LinkApi, AnInviteNamesWhatStartedTheHub) {
    serve(json::array{});
    const struct {
        std::optional<config::StartedBy> started_by;
        json::value shown;
    } cases[] = {
        {std::nullopt, nullptr},
        {config::StartedBy::LocalHub, "LOCAL_HUB"},
        {config::StartedBy::MakeRun, "MAKE_RUN"},
    };
    // The setting is changed between runs of the hub, never while it serves, so each case gets a
    // with_hub of its own. The trace names the case when a check fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.shown));
        hub_.config.started_by = c.started_by;
        with_hub([&]() -> asio::awaitable<void> {
            auto made =
                co_await post("mutation { createLinkInvite(name: \"desk\") { invite startedBy } }");
            EXPECT_EQ(made.at("data").at("createLinkInvite").at("startedBy"), c.shown)
                << json::serialize(made);
        });
    }
}

// And the command its starter says to type for another relay, as given.
TEST_F(LinkApi, AnInviteNamesTheCommandForAnotherRelay) {
    serve(json::array{});
    // The commands hold spaces, single quotes and an equals sign, so any quoting, trimming or
    // splitting on the way would change them.
    const std::optional<std::string> cases[] = {
        std::nullopt,
        "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=13550",
        "'/home/ann b/.local/share/pelko/hub/programs/pelko-local-hub' install --relay HOST:PORT",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value_or("none"));
        hub_.config.relay_command = c;
        with_hub([&]() -> asio::awaitable<void> {
            const std::string query =
                "mutation { createLinkInvite(name: \"desk\") { relayCommand } }";
            auto made = co_await post(query);
            // A hub without a command answers null, not an empty string, so a client can tell the
            // two apart.
            const json::value shown = c ? json::value(json::string(*c)) : json::value(nullptr);
            EXPECT_EQ(made.at("data").at("createLinkInvite").at("relayCommand"), shown)
                << json::serialize(made);
        });
    }
}

TEST_F(LinkApi, RevokesTheDeviceOfTheKeyExactlyAndRecordsIt) {
    const std::string key = "mkey:" + std::string(64, 'c');
    serve(json::array{listed("desk", key, 3)});
    with_hub([&]() -> asio::awaitable<void> {
        // Both ends of the key's length rule, 1 to 256 characters. The agent's list is not even
        // asked for.
        for (const std::string& bad : {std::string(""), std::string(257, 'k')}) {
            auto answer = co_await post(revoke(bad));
            EXPECT_EQ(code_of(answer), "VALIDATION");
            EXPECT_EQ(message_of(answer), "Some input is not valid.");
        }
        EXPECT_TRUE(verbs().empty());
        std::string changed = key;
        // Position 5 is the first character after "mkey:", so only its case differs. The key is
        // not found, which shows that keys are compared exactly.
        changed[5] = 'C';
        auto unknown = co_await post(revoke(changed));
        EXPECT_EQ(code_of(unknown), "NOT_FOUND");
        EXPECT_EQ(message_of(unknown), graphql::kUnknownSentence);
        auto done = co_await post(revoke(key));
        EXPECT_EQ(done.at("data").at("revokeLinkDevice"), 3);
    });
    // The hub looks the key up in the agent's list first, which also gives it the name and
    // fingerprint for the records. The unknown key therefore costs one listing and no revocation,
    // and the good one costs both.
    EXPECT_EQ(verbs(),
              (std::vector<std::string>{"devices.list", "devices.list", "devices.revoke"}));
    EXPECT_EQ(audit(), R"(delete link link {"device": "desk", "fingerprint": "cccccccc", )"
                       R"("streamsClosed": 3})");
    EXPECT_EQ(events(), "access info Revoked the device desk (cccccccc) from the link.");
}

TEST_F(LinkApi, AnAgentNotRunningOrASocketOthersCanReachIsUnavailableWithOneWarning) {
    events::process_log::Capture log("warn");
    with_hub([&]() -> asio::awaitable<void> {
        // serve() was not called, so no socket file exists; that reads as an agent that is not
        // running.
        auto absent = co_await post("{ linkDevices { key } }");
        EXPECT_EQ(code_of(absent), "UNAVAILABLE");
        EXPECT_EQ(message_of(absent), graphql::kNotRunningSentence);
        ::chmod(folder_.c_str(), 0755);
        // There is still no socket, but the answer changes: the folder's mode is judged first, and
        // a missing agent is reported only for a private folder.
        auto exposed = co_await post("{ linkDevices { key } }");
        EXPECT_EQ(code_of(exposed), "UNAVAILABLE");
        EXPECT_EQ(message_of(exposed), graphql::kExposedSentence);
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
    // One warning for each call, in call order. Each is the fault, a space and the rule, so the
    // empty rule of the first leaves a space at the end.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "not_running ",
                  "exposed the socket's folder is another user's, or others can reach it"}));
}

TEST_F(LinkApi, AChangeWhoseAuditEntryFailsIsWithdrawnOrStatedWithoutARow) {
    const std::string key = "mkey:" + std::string(64, 'd');
    serve(json::array{listed("desk", key, 1)});
    // Only the audit insert is taken away, so the hub fails after the agent has already done its
    // part.
    hub_.database().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
    with_hub([&]() -> asio::awaitable<void> {
        // The secret must not reach the client here: the answer has an error and null data, and
        // the invite is taken back.
        auto made = co_await post(invite("desk"));
        EXPECT_EQ(code_of(made), "INTERNAL");
        EXPECT_EQ(message_of(made), graphql::change::kInviteCancelled);
        EXPECT_TRUE(made.at("data").is_null());
        auto revoked = co_await post(revoke(key));
        EXPECT_EQ(code_of(revoked), "INTERNAL");
        EXPECT_EQ(message_of(revoked), graphql::change::kRevokedUnrecorded);
        // The revocation is not undone: the device is gone from the list although the answer was
        // an error. The message has to say so, since a client would otherwise take it that nothing
        // happened.
        auto left = co_await post("{ linkDevices { key } }");
        EXPECT_EQ(json::serialize(left.at("data").at("linkDevices")), "[]");
    });
    // To withdraw, the hub lists the invites, finds the one it just made and cancels it. The
    // revocation has no such step after devices.revoke; the last devices.list is the test's own
    // query.
    EXPECT_EQ(verbs(),
              (std::vector<std::string>{"invites.make", "invites.list", "invites.cancel",
                                        "devices.list", "devices.revoke", "devices.list"}));
    // Neither log has a row, not even the event log, which still takes inserts.
    EXPECT_EQ(audit(), "");
    EXPECT_EQ(events(), "");
}

TEST_F(LinkApi, AnInviteListedWithAnotherExpiryIsLeftOpen) {
    // The made invite and the listed one share a name but differ by 750 milliseconds in expiry, so
    // the hub cannot take the listed one for its own.
    serve(json::array{}, {"--invite-expires", "2026-12-28T10:15:00.750Z", "--listed-expires",
                          "2026-12-28T10:15:00Z"});
    hub_.database().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
    with_hub([&]() -> asio::awaitable<void> {
        auto made = co_await post(invite("desk"));
        // The answer has to admit that the invite may still be used, unlike the cancelled case,
        // which has its own sentence.
        EXPECT_EQ(message_of(made), graphql::change::kInviteLeft);
    });
    // No invites.cancel follows the listing: without an exact match nothing is cancelled, so
    // another invite for the same name is not withdrawn by mistake.
    EXPECT_EQ(verbs(), (std::vector<std::string>{"invites.make", "invites.list"}));
}

}  // namespace
}  // namespace hub::fleet::link
