// The agent part of the metrics API through the hub's GraphQL route:
// enrolment codes, token revocation and the capability list.

#include "fleet/metrics/graphql/agents.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "support/graphql_hub.hpp"
#include "support/inventory.hpp"

namespace hub::fleet::metrics::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using test_support::Answer;
using test_support::Headers;

// GoogleTest builds a new fixture for each test, and many checks count whole tables without naming
// a device. They hold only while hub_ starts with no enrolments, agents or audit entries from
// elsewhere.
class AgentsApi : public ::testing::Test {
  protected:
    void SetUp() override {
        hub_.add_operator();
        // The name nas comes back in the answers and in the event message the tests compare, so
        // renaming the device breaks those strings.
        device_ = inv::add_device(db(), inv::add_site(db(), "lab", "10.1.0.0/16"), "nas");
    }
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    // Both helpers go straight to the tables as the owner, past the API, so a test can seed or
    // check what no query returns. Results come back as text, which is why counts are compared
    // with "1" and not 1.
    std::string sql(const std::string& q) { return db().query_text(Login::Owner, q); }
    void run(const std::string& q) { db().run_sql(Login::Owner, q); }

    // Joins the first error's message and its extension code with one space, as in "Some input is
    // not valid. VALIDATION". An answer without errors makes at() throw, so an unexpected success
    // cannot pass for an empty error.
    static std::string error_of(const Answer& a) {
        const auto& errors = a.json.as_object().at("errors").as_array();
        return std::string(errors.at(0).as_object().at("message").as_string()) + " " +
               std::string(
                   errors.at(0).as_object().at("extensions").as_object().at("code").as_string());
    }

    test_support::GraphqlHub hub_;
    DeviceId device_;
};

constexpr std::string_view kEnrol =
    "mutation ($id: ID!) { enrolAgent(deviceId: $id) { code expiresAt __typename } }";
constexpr std::string_view kRevoke =
    "mutation ($id: ID!) { revokeAgentToken(deviceId: $id) { name } }";

// Asks twice for a code for the same device, then makes two requests that must fail, and only
// afterwards reads the tables. The later counts therefore cover the refused requests too.
TEST_F(AgentsApi, EachCodeVoidsTheOpenOnesAndOnlyItsDigestIsKept) {
    std::string first;
    std::string second;
    hub_.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub_.issue();
        json::object vars{{"id", device_.to_string()}};
        // The second pass runs while the first code is still unused, which is the case where an
        // open code has to give way. The pointers fill the outer strings, which are still needed
        // once the coroutine has ended.
        for (std::string* code : {&first, &second}) {
            Headers headers(login.bearer());
            auto a = co_await hub_.post(std::string(kEnrol), vars, headers);
            const auto& made =
                a.json.as_object().at("data").as_object().at("enrolAgent").as_object();
            *code = std::string(made.at("code").as_string());
            EXPECT_EQ(made.at("__typename").as_string(), "AgentEnrolment");
            // A code lasts 900 seconds, or 15 minutes, by the hub's own clock. Only the first 19
            // characters are compared, the length of YYYY-MM-DDTHH:MM:SS, so a difference in
            // fractions of a second does not matter.
            EXPECT_EQ(
                std::string(made.at("expiresAt").as_string()).substr(0, 19),
                agent_core::wire::times::serialize(hub_.clock().now() + std::chrono::seconds(900))
                    .substr(0, 19));
        }
        // An API key may not, whatever its scope.
        test_support::TokenRequest key(access::AccessKind::ApiKey);
        auto api = co_await hub_.issue(key);
        Headers headers(api.bearer());
        // The mutation and variables are the ones that just succeeded, so the kind of token is the
        // only reason left for the refusal.
        auto refused = co_await hub_.post(std::string(kEnrol), vars, headers);
        EXPECT_EQ(error_of(refused),
                  "This token cannot do that. Sign in to the hub to do it. FORBIDDEN");
        json::object bad{{"id", "abc"}};
        // The operator's login is used again here, so the error comes from the malformed id and
        // not from missing rights.
        Headers again(login.bearer());
        auto invalid = co_await hub_.post(std::string(kEnrol), bad, again);
        EXPECT_EQ(error_of(invalid), "Some input is not valid. VALIDATION");
    });
    EXPECT_NE(first, second);
    // The prefix pelko_enrol_ takes 12 of the 34 characters, leaving 22 for the part that differs
    // between codes. This is an ASSERT because a code of the wrong length makes the digest check
    // below pointless.
    ASSERT_EQ(first.size(), 34u);
    EXPECT_TRUE(first.starts_with("pelko_enrol_"));
    // Works out the digest with the wire type's own parser, then writes it as hex. The parse
    // result is used without a check, so the text must be a well-formed code.
    const auto digest = [](const std::string& text) {
        auto code = agent_core::wire::EnrolmentCode::parse(text);
        std::string out;
        for (auto b : code->digest()) {
            // Two digits with a leading zero match what encode(..., 'hex') gives: byte 10 must
            // become 0a, since a bare a would shift the rest of the text.
            out += fmt::format("{:02x}", b);
        }
        return out;
    };
    EXPECT_EQ(
        sql("select encode(code_sha256, 'hex') from metrics.enrolments where used_at is null"),
        digest(second));
    // There is no condition on used_at here, so the first code's row must be gone, not just marked
    // as used.
    EXPECT_EQ(sql("select count(*) from metrics.enrolments"), "1");
    // The % stands in for the expiry time, which changes from run to run. Two entries for four
    // requests means that the API key's attempt and the malformed id left none of this form.
    EXPECT_EQ(sql("select count(*) from events.audit_log where action = 'create' and target_type "
                  "= 'device' and change::text like '{\"agentEnrolment\": {\"expiresAt\": %}}'"),
              "2");
    EXPECT_EQ(sql("select count(*) from events.event_log where message = 'Made an agent "
                  "enrolment code for nas.'"),
              "2");
    // The audit log may tell when a code expires but must not hold the code itself, so its prefix
    // is searched for in every change.
    EXPECT_EQ(sql("select count(*) from events.audit_log where change::text like '%pelko_enrol%'"),
              "0");
}

// Revokes twice, first with no agent token stored and then with one. Both calls must succeed and
// give the same answer; only the audit entries tell them apart.
TEST_F(AgentsApi, RevocationEndsTokenAndCodesAndKeepsTheSource) {
    // The source has to be agent before the revocation, or the check at the end would not show
    // that it was kept.
    run("update devices.devices set metrics_source = 'agent'");
    // This code is already used and its time is up, yet the revocation must remove it as well.
    // Repeating ab 32 times gives 32 bytes, the size of a SHA-256 digest.
    run("insert into metrics.enrolments (code_sha256, device_id, expires_at, used_at) values "
        "(decode(repeat('ab', 32), 'hex'), '" +
        device_.to_string() + "', now(), now())");
    hub_.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub_.issue();
        json::object vars{{"id", device_.to_string()}};
        Headers headers(login.bearer());
        auto a = co_await hub_.post(std::string(kRevoke), vars, headers);
        EXPECT_EQ(json::serialize(a.json), R"({"data":{"revokeAgentToken":{"name":"nas"}}})");
        // The token is added only after the first answer, so the first call finds none and records
        // false, and the second finds this one and records true.
        run("insert into metrics.agents (device_id, token_sha256, expires_at) values ('" +
            device_.to_string() + "', decode(repeat('cd', 32), 'hex'), now() + interval '1 day')");
        Headers again(login.bearer());
        // The second call sends the same id in upper case, which must still find the device.
        // Digits and hyphens pass through toupper unchanged.
        json::object upper{{"id", [&] {
                                std::string s = device_.to_string();
                                for (char& c : s) {
                                    c = static_cast<char>(std::toupper(c));
                                }
                                return s;
                            }()}};
        auto b = co_await hub_.post(std::string(kRevoke), upper, again);
        EXPECT_EQ(json::serialize(b.json), R"({"data":{"revokeAgentToken":{"name":"nas"}}})");
    });
    EXPECT_EQ(sql("select count(*) from metrics.enrolments"), "0");
    EXPECT_EQ(sql("select count(*) from metrics.agents"), "0");
    EXPECT_EQ(sql("select metrics_source from devices.devices"), "agent");
    // This joins the whole audit log in time order, so an extra entry from either call would fail
    // the comparison too.
    EXPECT_EQ(sql("select string_agg(change::text, ' ' order by at) from events.audit_log"),
              R"({"agent": {"tokenRevoked": false}} {"agent": {"tokenRevoked": true}})");
}

TEST_F(AgentsApi, CapabilitiesFilterByUsableToolAndTarget) {
    // Build is added after nas but expected before it in the unfiltered list, so the answer does
    // not follow the order of insertion.
    const DeviceId second =
        inv::add_device(db(), inv::add_site(db(), "lab2", "10.2.0.0/16"), "Build");
    // The targets carry their own SQL quotes because they are pasted into the insert as they
    // stand.
    for (const auto& [id, targets] : std::vector<std::pair<DeviceId, std::string>>{
             {device_, "'aarch64-apple-darwin'"}, {second, "'x86_64-unknown-linux-gnu'"}}) {
        run("insert into metrics.inventories values ('" + id.to_string() +
            "', 'x86_64', 'linux', '6.8', now())");
        run("insert into metrics.build_targets values ('" + id.to_string() + "', " + targets + ")");
    }
    // In each row a version comes with a null reason and a reason with a null version. Both
    // devices have a git row, but Build's says exited, so a search for git may find only nas.
    run("insert into metrics.tools values ('" + device_.to_string() +
        "', 'rustc', '1.80', null), ('" + device_.to_string() + "', 'git', '2.4', null), ('" +
        device_.to_string() + "', 'cargo', null, 'no_version'), ('" + device_.to_string() +
        "', 'make', '4', null), ('" + second.to_string() + "', 'git', null, 'exited')");
    // An empty names means an empty list, not an error. Names match whole and by case, so Git and
    // x86_64 find nothing. In the last case nas has a usable git and Build has the target; one
    // device must meet both filters, so the result is empty.
    struct Case {
        std::string args;
        std::string names;
    } cases[] = {
        {"", "Build nas"},
        {"(tool: \"git\")", "nas"},
        {"(tool: \"Git\")", ""},
        {"(tool: \"\")", ""},
        {"(tool: \"cargo\")", ""},
        {"(buildTarget: \"x86_64-unknown-linux-gnu\")", "Build"},
        {"(buildTarget: \"x86_64\")", ""},
        {"(tool: \"git\", buildTarget: \"aarch64-apple-darwin\")", "nas"},
        {"(tool: \"git\", buildTarget: \"x86_64-unknown-linux-gnu\")", ""},
    };
    hub_.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub_.issue();
        for (const Case& c : cases) {
            Headers headers(login.bearer());
            auto a = co_await hub_.post("{ capabilities" + c.args + " { device { name } } }", {},
                                        headers);
            std::string names;
            for (const auto& e :
                 a.json.as_object().at("data").as_object().at("capabilities").as_array()) {
                // Joins the names in the order of the answer, so the first case checks the order
                // as well as the set.
                names += (names.empty() ? "" : " ") +
                         std::string(e.as_object().at("device").as_object().at("name").as_string());
            }
            EXPECT_EQ(names, c.names) << c.args << " " << a.body;
        }
        Headers headers(login.bearer());
        // The tool filter picks devices and does not trim their tool lists: rustc and cargo still
        // appear in a search for git. The usable tools come first, and the stored no_version is
        // given out as NO_VERSION.
        auto tools = co_await hub_.post(
            "{ capabilities(tool: \"git\") { architecture os osVersion buildTargets tools { name "
            "version usable reason } } }",
            {}, headers);
        EXPECT_EQ(
            json::serialize(tools.json),
            R"({"data":{"capabilities":[{"architecture":"x86_64","os":"linux","osVersion":"6.8",)"
            R"("buildTargets":["aarch64-apple-darwin"],"tools":[)"
            R"({"name":"git","version":"2.4","usable":true,"reason":null},)"
            R"({"name":"rustc","version":"1.80","usable":true,"reason":null},)"
            R"({"name":"cargo","version":null,"usable":false,"reason":"NO_VERSION"}]}]}})");
    });
    // One stored word the hub does not know fails the whole list.
    run("alter table metrics.inventories drop constraint inventories_architecture_check");
    // Only Build gets the unknown word; the row for nas stays valid, and the query must still fail
    // as a whole.
    run("update metrics.inventories set architecture = 'riscv64' where device_id = '" +
        second.to_string() + "'");
    hub_.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub_.issue();
        Headers headers(login.bearer());
        // The query asks for os alone, so the stored architecture must be read and checked even
        // when nobody selects it.
        auto a = co_await hub_.post("{ capabilities { os } }", {}, headers);
        // Takes the text after the last space, which is the code that error_of puts at the end, so
        // the wording of the message stays free to change.
        EXPECT_EQ(error_of(a).substr(error_of(a).rfind(' ') + 1), "INTERNAL") << a.body;
    });
}

}  // namespace
}  // namespace hub::fleet::metrics::graphql
