// The operator's VPN changes through the API against the stand-in broker:
// what each sends, answers and audits, how every broker failure reaches the
// operator, and that a confirmed change is audited even when its request
// is dropped.

#include "fleet/vpn/graphql/mutations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/vpn/feed.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/program.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/memory.hpp"

namespace hub::fleet::vpn {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using pelko::testing::Login;

constexpr auto kReady = 10s;
const std::string kScript = std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/vpn_broker.py";
// The log and audit checks search for the "preauth" at its start, so a key that was cut short
// would be found as well.
constexpr std::string_view kKey = "preauth-0123456789abcdef0123456789abcdef";
const std::string kAuthId = "hskey-authreq-ABCDEFGHIJKLMNOPQRSTUVWX";

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class VpnChanges : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/vpn-changes-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        answers("{}");
        hub_.vpn_feed = feed_;
        // The socket path is fixed here, but nothing listens on it until start() runs. A test that
        // calls the hub before that sees a broker that is not installed.
        hub_.vpn_broker = broker::Configured{
            broker::Broker::make(folder_ / "broker.sock",
                                 broker::Limits{.turn_wait = 2s, .exchange = 10s, .drain = 300ms})};
        SignedInApi::SetUp();
        // Needs the database, so it follows the base set-up. The name and subnet match the policy
        // site in publish_picture().
        home_ = inv::add_site(db(), "home", "192.168.10.0/24");
    }
    void TearDown() override {
        // The broker is stopped before the folder with its socket and scenario is removed.
        broker_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view q) { return db().query_text(Login::Owner, q); }

    void answers(const std::string& json) { std::ofstream(folder_ / "scenario.json") << json; }
    // Writes the scenario for one verb, replacing the one before it: answer("register", "{}\n")
    // gives {"register":{"reply_hex":"7b7d0a"}}. The caller supplies the line end of the reply.
    // Extra text lands inside the verb's object, so it must begin with a comma.
    void answer(std::string_view verb, std::string_view reply, std::string extra = "") {
        answers("{\"" + std::string(verb) + "\":{\"reply_hex\":\"" + hex(reply) + "\"" + extra +
                "}}");
    }
    void start() {
        std::vector<std::string> args = {kScript, (folder_ / "broker.sock").native(),
                                         (folder_ / "scenario.json").native()};
        broker_.emplace("/usr/bin/python3", args, std::vector<std::string>{});
        // Waits for the broker to say that it is ready, so that the first call does not find the
        // socket missing.
        ASSERT_TRUE(
            broker_->wait_for_line([](const std::string& l) { return l == "ready"; }, kReady));
    }
    // Gives the next request the broker printed, still in hex, with the nine characters of
    // "received " cut off. Successive calls move on through the output, so a test that takes every
    // request also notices one that should not have been sent.
    std::optional<std::string> received() {
        auto line = broker_->wait_for_line(
            [](const std::string& l) { return l.starts_with("received"); }, kReady);
        if (!line) {
            return std::nullopt;
        }
        return line->substr(9);
    }

    // A picture whose broker view lists the home policy site and a router
    // of it that waits for its route, listed with an IPv6 address first.
    void publish_picture() {
        model::Picture p;
        p.hub.key = "nodekey:hub";
        p.hub.name = "hub";
        p.hub.address = *scalars::parse_ip("100.64.0.1");
        p.read_at = clock_.now();
        broker::BrokerView view;
        // Only home is in the policy; any other site a test adds is therefore refused a router
        // key.
        view.sites = {{"home", *Network::parse("192.168.10.0/24")}};
        broker::BrokerNode router;
        router.id = 17;
        router.name = "home-router";
        router.user = "operator";
        // The tags mark this node as a router and keep it from being renewed by name, unlike the
        // untagged laptop below.
        router.tags = {"tag:router", "tag:site-home"};
        router.ips = {*scalars::parse_ip("fd7a:115c:a1e0::5"), *scalars::parse_ip("100.64.0.5")};
        router.available = {*Network::parse("192.168.10.0/24")};
        broker::BrokerNode laptop;
        laptop.id = 21;
        laptop.name = "laptop";
        laptop.user = "operator";
        laptop.ips = {*scalars::parse_ip("100.64.0.6")};
        view.nodes = {router, laptop};
        model::SitePath path;
        path.site = home_;
        // The picture's own record of the waiting router has no broker id. Approving the route has
        // to find the matching node in the broker view to learn that it is 17.
        model::VpnNode waiting;
        waiting.name = "home-router";
        waiting.address = *scalars::parse_ip("100.64.0.5");
        path.waiting_router = waiting;
        p.sites = {path};
        p.broker_view = view;
        p.broker = model::BrokerState::Ready;
        feed_.publish(p);
    }

    // An empty bearer means the signed-in operator. The parameters are taken by value because an
    // awaitable may start after the caller's temporaries are gone.
    asio::awaitable<json::value> ask(std::string document, json::object variables = {},
                                     std::string bearer = {}) {
        auto answer = co_await hub_.post(std::move(document), std::move(variables),
                                         test_support::Headers(bearer.empty() ? bearer_ : bearer));
        co_return answer.json;
    }
    asio::awaitable<json::value> register_node(std::string auth_id) {
        json::object vars{{"a", auth_id}};
        co_return co_await ask(
            "mutation($a: String!) { registerVpnNode(authId: $a) { name address keyExpiry } }",
            std::move(vars));
    }

    // The one error of an answer as "CODE message [field: message]".
    static std::string error_of(const json::value& answer) {
        // An answer without errors is returned as text too, so a failed comparison prints what
        // came back instead of throwing.
        if (!answer.is_object() || !answer.as_object().contains("errors")) {
            return "no error: " + json::serialize(answer);
        }
        const auto& e = answer.at("errors").at(0).as_object();
        std::string out = std::string(e.at("extensions").at("code").as_string()) + " " +
                          std::string(e.at("message").as_string());
        // Only the first field is shown, for example "VALIDATION Some input is not valid. [name:
        // ...]". Errors that concern no field end after the message.
        if (const auto* fields = e.at("extensions").as_object().if_contains("fields")) {
            const auto& f = fields->at(0);
            out += " [" + std::string(f.at("field").as_string()) + ": " +
                   std::string(f.at("message").as_string()) + "]";
        }
        return out;
    }

    fs::path folder_;
    std::optional<test_support::Running> broker_;
    feed::Feed feed_ = feed::Feed::make();
    ids::SiteId home_;
};

TEST_F(VpnChanges, EachBrokerFailureReachesTheOperatorAsItsOwnAnswer) {
    // Shared by a refusal code the hub does not know and by an empty reply: in both cases the
    // operator only learns that no usable answer came.
    const std::string no_answer =
        "UNAVAILABLE The broker did not answer; it may be busy checking its nodes. Try again in a "
        "minute.";
    struct Case {
        std::string reply;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"ok":false,"refusal":"bad-request"})",
         "VALIDATION Some input is not valid. [authId: The broker refused the request.]"},
        {R"({"ok":false,"refusal":"unknown-site"})",
         "VALIDATION Some input is not valid. [authId: This site or its tag is not in the VPN "
         "policy.]"},
        {R"({"ok":false,"refusal":"rate-limited"})",
         "CONFLICT The broker allows 3 keys and 3 registrations in 24 hours. Try again later."},
        {R"({"ok":false,"refusal":"node-limit"})",
         "CONFLICT The VPN is at its node limit (max_nodes in /etc/pelko/broker.conf)."},
        {R"({"ok":false,"refusal":"not-allowed","detail":"only\u200b 2 laptops"})",
         "VALIDATION Some input is not valid. [authId: The broker does not allow this: only 2 "
         "laptops.]"},
        {R"({"ok":false,"refusal":"undone"})",
         "VALIDATION Some input is not valid. [authId: The broker undid the change: .]"},
        {R"({"ok":false,"refusal":"headscale-failed"})",
         "UNAVAILABLE Headscale or a broker file failed on the VPS. Try again."},
        {R"({"ok":false,"refusal":"too-busy"})", no_answer},
        {"", no_answer},
    };
    with_hub([&]() -> asio::awaitable<void> {
        // The broker has not been started, so there is no socket yet. The 48 characters compared
        // end at the V of the sentence.
        auto missing = co_await register_node(kAuthId);
        EXPECT_EQ(error_of(missing).substr(0, 48),
                  "UNAVAILABLE The broker is not installed on the V");
        start();
        // Starts after the call above, so whatever that one logged is not part of the count at the
        // end.
        events::process_log::Capture log("info");
        for (const auto& c : cases) {
            // The scenario is replaced while the broker runs, so one process gives all the
            // answers. An empty reply is sent as a bare line end.
            answer("register", c.reply + "\n");
            auto got = co_await register_node(kAuthId);
            EXPECT_EQ(error_of(got), c.want) << c.reply;
        }
        // A socket whose folder another user could change is not used, and
        // the operator is told that, not to try again.
        struct stat folder_mode {};
        ::stat(folder_.c_str(), &folder_mode);
        ::chmod(folder_.c_str(), 0777);
        // The folder is open to all just for this call. Its old mode is put back before the answer
        // is checked, so the invite below meets a usable socket again; the mask 07777 keeps the
        // permission bits and drops the file type.
        auto untrusted = co_await register_node(kAuthId);
        ::chmod(folder_.c_str(), folder_mode.st_mode & 07777);
        EXPECT_EQ(error_of(untrusted),
                  "UNAVAILABLE The hub does not use the broker's socket: another user owns it or "
                  "can reach it. See the hub's log.");
        // An invite takes no input, so there is no field to blame for a bad request, and the
        // answer is INTERNAL instead of VALIDATION.
        answer("personal-key", R"({"ok":false,"refusal":"bad-request"})"
                               "\n");
        auto invite = co_await ask("mutation { createVpnInvite { expiresAt } }");
        EXPECT_EQ(error_of(invite), "INTERNAL Something went wrong on the hub.");
        // Refusals that are part of normal use, such as a rate limit, must not be logged as failed
        // calls. The four that count are named in the expectation.
        int warned = 0;
        for (const auto& l : log.lines()) {
            warned += l.find("VPN broker call failed") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(warned, 4) << "headscale-failed, too-busy, nothing and the open folder";
        // None of these calls changed anything, so neither the audit log nor the events may hold a
        // row.
        EXPECT_EQ(sql("select count(*) from events.audit_log"), "0");
        EXPECT_EQ(sql("select count(*) from events.event_log where source = 'vpn'"), "0");
    });
}

TEST_F(VpnChanges, KeysComeWithTheirStepsAndNeverReachTheLogs) {
    start();
    publish_picture();
    // The expiry has an offset and a fraction on purpose: 14:00:00.750+01:00 is 13:00:00.750 in
    // UTC. The API keeps the fraction, while the audit entry further down has whole seconds.
    const std::string key_reply = std::string(R"({"ok":true,"value":{"key":")") +
                                  std::string(kKey) +
                                  R"(","expiresAt":"2026-03-01T14:00:00.750+01:00"}})"
                                  "\n";
    // Captures down to trace, so that a key written by even the most detailed log line would be
    // found.
    events::process_log::Capture log("trace");
    with_hub([&]() -> asio::awaitable<void> {
        answer("router-key", key_reply);
        json::object vars{{"s", home_.to_string()}};
        auto router = co_await ask(
            "mutation($s: ID!) { createRouterKey(siteId: $s) { key expiresAt steps } }",
            std::move(vars));
        const auto& made = router.at("data").at("createRouterKey");
        EXPECT_EQ(made.at("key").as_string(), kKey);
        EXPECT_EQ(made.at("expiresAt"), "2026-03-01T13:00:00.750+00:00");
        const auto& steps = made.at("steps").as_array();
        PELKO_CO_ASSERT(steps.size() == 3u);
        // The command names a file for the key instead of holding the key itself. The advertised
        // route is the site's subnet.
        EXPECT_EQ(steps[1],
                  "sudo tailscale up --login-server https://vpn.pelko.dev "
                  "--auth-key=file:/run/pelko-preauth --advertise-routes=192.168.10.0/24 "
                  "--hostname home-router");
        // The API takes the site's id, but the broker is sent its policy name. The request is one
        // JSON object on a line, compared byte for byte.
        EXPECT_EQ(received(), hex("{\"site\":\"home\",\"verb\":\"router-key\"}\n"));

        answer("personal-key", key_reply);
        // The key is left out of the query on purpose, so that finding it anywhere in this answer
        // would mean that the steps contain it.
        auto invite = co_await ask("mutation { createVpnInvite { expiresAt steps } }");
        const auto& personal = invite.at("data").at("createVpnInvite").at("steps").as_array();
        PELKO_CO_ASSERT(personal.size() == 3u);
        EXPECT_TRUE(std::string(personal[1].as_string()).ends_with(" --accept-routes"));
        EXPECT_EQ(json::serialize(invite).find(kKey), std::string::npos);
    });
    // One row per key, in the order they were made. The invite belongs to no site, so its site is
    // null and not missing.
    EXPECT_EQ(sql("select string_agg(action || ' ' || target_type || ' ' || target_id || ' ' || "
                  "change::text, ' | ' order by at, id) from events.audit_log"),
              "create vpn vpn {\"site\": \"home\", \"expiresAt\": \"2026-03-01T13:00:00Z\"} | "
              "create vpn vpn {\"site\": null, \"expiresAt\": \"2026-03-01T13:00:00Z\"}");
    EXPECT_EQ(sql("select string_agg(message, ' | ' order by at, id) from events.event_log where "
                  "source = 'vpn'"),
              "Made a one-hour VPN key for the router of home. | Made a one-hour VPN key for a "
              "Linux computer.");
    EXPECT_EQ(sql("select count(*) from events.audit_log where change::text like '%preauth%'"),
              "0");
    EXPECT_EQ(sql("select count(*) from events.event_log where message like '%preauth%'"), "0");
    // The database was searched for the start of the key; the captured log lines are searched for
    // all of it.
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    }
}

// A new pre-auth key, served over a real connection: once the client has
// it, no copy of it is left in the hub's memory. The broker's reply is
// written from the masked key, so that the test itself holds no plain copy.
TEST_F(VpnChanges, LeavesNoCopyOfANewKeyOnceAnswered) {
    start();
    publish_picture();
    const std::string masked = pelko::testing::masked_marker(40);
    std::string key_hex;
    // Each character is unmasked on its own and turned into hex at once, so the whole plain key
    // never stands in one string here.
    for (char c : masked) {
        key_hex += hex(std::string(1, static_cast<char>(c ^ pelko::testing::kMask)));
    }
    // Put together by hand because answer() would need the reply, and so the key, as plain text.
    // The two fixed parts around the key are converted with hex().
    answers("{\"router-key\":{\"reply_hex\":\"" + hex(R"({"ok":true,"value":{"key":")") + key_hex +
            hex(R"(","expiresAt":"2026-03-01T14:00:00+01:00"}})"
                "\n") +
            "\"}}");
    with_hub([&]() -> asio::awaitable<void> {
        json::object vars{{"s", home_.to_string()}};
        std::string query("mutation($s: ID!) { createRouterKey(siteId: $s) { key expiresAt } }");
        // This is the text right before the key in the answer, and 40 is the key's length, the
        // same as given to masked_marker() above.
        std::string before(R"("key":")");
        auto asking = hub_.copies_left(std::move(query), std::move(vars),
                                       test_support::Headers(bearer_), std::move(before), 40);
        auto left = co_await std::move(asking);
        // Without this check a request that failed would pass too, as no key would have been there
        // to leave a copy.
        EXPECT_TRUE(left.served);
        EXPECT_EQ(left.whole, 0u);
        EXPECT_EQ(left.tail, 0u);
    });
}

TEST_F(VpnChanges, RegistrationRenewalAndRouteApprovalAreAudited) {
    start();
    publish_picture();
    // Longer than the hub keeps: of the 70 characters, 63 reach both the answer and the audit
    // entry.
    const std::string name70(70, 'n');
    with_hub([&]() -> asio::awaitable<void> {
        answer("register", R"({"ok":true,"value":{"name":")" + name70 +
                               R"(","address":"100.64.0.7","keyExpiry":null}})"
                               "\n");
        auto reg = co_await register_node(kAuthId);
        EXPECT_EQ(json::serialize(reg.at("data")),
                  R"({"registerVpnNode":{"name":")" + std::string(63, 'n') +
                      R"(","address":"100.64.0.7","keyExpiry":null}})");
        EXPECT_EQ(received(), hex("{\"authId\":\"" + kAuthId + "\",\"verb\":\"register\"}\n"));

        answer(
            "renew",
            R"({"ok":true,"value":{"name":"laptop","address":"100.64.0.6","keyExpiry":"2026-06-01T00:00:00Z"}})"
            "\n");
        json::object laptop{{"n", "laptop"}};
        // The operator gives a name, and the hub looks it up in the broker view of the picture:
        // laptop becomes node 21 in the request.
        auto renewed =
            co_await ask("mutation($n: String!) { renewVpnKey(name: $n) { name keyExpiry } }",
                         std::move(laptop));
        EXPECT_EQ(json::serialize(renewed.at("data")),
                  R"({"renewVpnKey":{"name":"laptop","keyExpiry":"2026-06-01T00:00:00+00:00"}})");
        EXPECT_EQ(received(), hex("{\"node\":21,\"verb\":\"renew\"}\n"));
        json::object router{{"n", "home-router"}};
        // home-router is in the broker view but has tags, so the hub refuses by itself. Had it
        // asked the broker, the received() after the approval would return that renewal instead.
        auto tagged = co_await ask("mutation($n: String!) { renewVpnKey(name: $n) { name } }",
                                   std::move(router));
        EXPECT_EQ(error_of(tagged),
                  "VALIDATION Some input is not valid. [name: No untagged computer of the operator "
                  "has this name.]");

        // An empty value is enough here; the route, the router and its number in the audit entry
        // come from the picture.
        answer("approve-route", R"({"ok":true,"value":{}})"
                                "\n");
        json::object site{{"s", home_.to_string()}};
        auto approved =
            co_await ask("mutation($s: ID!) { approveSiteRoute(siteId: $s) }", std::move(site));
        EXPECT_EQ(json::serialize(approved), R"({"data":{"approveSiteRoute":true}})");
        EXPECT_EQ(received(), hex("{\"node\":17,\"site\":\"home\",\"verb\":\"approve-route\"}\n"));
    });
    // A registration and an approval are recorded as accept, a renewal as update. The numbers 21
    // and 17 are those sent to the broker, and the name is the shortened one.
    EXPECT_EQ(sql("select string_agg(action || ' ' || change::text, ' | ' order by at, id) from "
                  "events.audit_log"),
              "accept {\"node\": \"" + std::string(63, 'n') +
                  "\", \"address\": \"100.64.0.7\", \"keyExpiry\": null} | "
                  "update {\"node\": \"laptop\", \"address\": \"100.64.0.6\", \"keyExpiry\": "
                  "\"2026-06-01T00:00:00Z\", \"brokerNode\": 21} | "
                  "accept {\"site\": \"home\", \"route\": \"192.168.10.0/24\", \"router\": "
                  "\"home-router\", "
                  "\"brokerNode\": 17}");
    // Sorting by id as well settles which event is the latest if two share a time.
    EXPECT_EQ(sql("select message from events.event_log where source = 'vpn' order by at desc, id "
                  "desc limit 1"),
              "Approved the route 192.168.10.0/24 of home-router for the site home.");
}

TEST_F(VpnChanges, InputIsCheckedAfterRightsAndTheBroker) {
    const auto mesh = inv::add_site(db(), "mesh", "100.64.20.0/24");
    const auto hubnet = inv::add_site(db(), "hubnet", "172.16.0.0/12");
    const auto other = inv::add_site(db(), "other", "10.1.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        auto unset_broker = co_await register_node("bad");
        (void)unset_broker;
        struct Case {
            std::string site;
            std::string want;
        };
        // Listed in the order the checks are passed: the form of the id, the site's existence, its
        // subnet, then the broker's node list. No picture is published yet, so a site that passes
        // the first ones stops at the last.
        const std::vector<Case> cases = {
            {"nope", "VALIDATION Some input is not valid. [siteId: That id is not valid.]"},
            {ids::SiteId::make().to_string(), "NOT_FOUND No such site."},
            {mesh.to_string(),
             "VALIDATION Some input is not valid. [siteId: This site is on the VPN's own address "
             "range. It is reached directly and has no router.]"},
            {hubnet.to_string(),
             "VALIDATION Some input is not valid. [siteId: This site's subnet overlaps the hub's "
             "own networks (172.30.0.0/16). It cannot have a router; give the site another "
             "subnet.]"},
            {other.to_string(),
             "UNAVAILABLE The hub has not read the broker's node list yet. Try again in a minute."},
        };
        for (const auto& c : cases) {
            json::object vars{{"s", c.site}};
            auto got = co_await ask("mutation($s: ID!) { createRouterKey(siteId: $s) { key } }",
                                    std::move(vars));
            EXPECT_EQ(error_of(got), c.want) << c.site;
        }
        json::object vars{{"s", other.to_string()}};
        // An approval needs the picture itself to find a waiting router, so its message speaks of
        // the VPN and not of the node list.
        auto before =
            co_await ask("mutation($s: ID!) { approveSiteRoute(siteId: $s) }", std::move(vars));
        EXPECT_EQ(error_of(before),
                  "UNAVAILABLE The hub has not read the VPN yet. Try again in a minute.");
        // From here on the node list is known, and the same site gets answers about the site
        // itself: it is not in the policy and has no waiting router.
        publish_picture();
        json::object again{{"s", other.to_string()}};
        auto no_policy = co_await ask("mutation($s: ID!) { createRouterKey(siteId: $s) { key } }",
                                      std::move(again));
        EXPECT_EQ(error_of(no_policy),
                  "VALIDATION Some input is not valid. [siteId: This site's subnet is not in the "
                  "VPN policy.]");
        json::object waits{{"s", other.to_string()}};
        auto none_waits =
            co_await ask("mutation($s: ID!) { approveSiteRoute(siteId: $s) }", std::move(waits));
        EXPECT_EQ(error_of(none_waits),
                  "VALIDATION Some input is not valid. [siteId: No router of this site waits for "
                  "approval.]");
        // Has the right length, 23 letters and a dot, so it is the character that is refused.
        auto malformed = co_await register_node("hskey-authreq-ABCDEFGHIJKLMNOPQRSTUVW.");
        EXPECT_EQ(error_of(malformed),
                  "VALIDATION Some input is not valid. [authId: Type the ID as the new computer "
                  "shows it: hskey-authreq- and 24 letters, digits, - or _.]");

        // Even an API key with write scope may not make these changes; they are kept for a
        // signed-in operator.
        auto key = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::ApiKey, access::AccessScope::Write));
        // The inputs "x" are not valid either. FORBIDDEN for all five shows that rights are
        // checked before input, so a token learns nothing from the input checks.
        for (const std::string doc : {"mutation { createVpnInvite { key } }",
                                      "mutation { createRouterKey(siteId: \"x\") { key } }",
                                      "mutation { registerVpnNode(authId: \"x\") { name } }",
                                      "mutation { renewVpnKey(name: \"x\") { name } }",
                                      "mutation { approveSiteRoute(siteId: \"x\") }"}) {
            auto refused = co_await ask(doc, {}, key.bearer());
            EXPECT_EQ(error_of(refused),
                      "FORBIDDEN This token cannot do that. Sign in to the hub to do it.")
                << doc;
        }
    });
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "0");
}

TEST_F(VpnChanges, AConfirmedChangeIsAuditedEvenWhenItsRequestIsDropped) {
    start();
    const fs::path release = folder_ / "release";
    // The broker holds its reply until the release file exists, which lets the test drop the
    // request between the broker's receipt of it and its answer.
    answer("register",
           R"({"ok":true,"value":{"name":"pc","address":"100.64.0.7"}})"
           "\n",
           ",\"wait_file\":\"" + release.native() + "\"");
    with_hub([&]() -> asio::awaitable<void> {
        // The request goes once the broker holds it; the broker then answers.
        auto asking = register_node(kAuthId);
        // The lambda is a named local because its captures live in the lambda object, not in the
        // coroutine. Called as a temporary, it would leave the coroutine with dangling captures.
        auto waiting = [this, release]() -> asio::awaitable<void> {
            // Looking for the line blocks the thread, so each look is kept to 20 ms. One long wait
            // here would stop the hub from sending the very request it waits for.
            while (!broker_->wait_for_line(
                [](const std::string& l) { return l.starts_with("received"); }, 20ms)) {
                // Between two short looks the hub's own work goes on.
                co_await runtime::sleep_for(5ms);
            }
            // Creating the file lets the broker answer. The coroutine then ends and wins the race,
            // which drops the request while its reply is still on the way.
            std::ofstream(release) << "go";
        };
        auto raced = co_await runtime::race(std::move(asking), waiting());
        EXPECT_EQ(raced.index(), 1u) << "the request was dropped";

        // The audit row is written after the request is gone, so nothing is left to await for it.
        // The test looks every 20 ms for up to 10 s, and the check after the loop decides.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto written = co_await query_aside("select count(*) from events.audit_log");
            if (written != "0") {
                break;
            }
            co_await runtime::sleep_for(20ms);
        }
        EXPECT_EQ(sql("select count(*) from events.audit_log"), "1");

        // With the audit rows refused after the broker confirms: INTERNAL
        // and nothing written.
        fs::remove(release);
        // This scenario has no wait_file, so the broker answers at once.
        answer("register", R"({"ok":true,"value":{"name":"pc2","address":"100.64.0.8"}})"
                           "\n");
        // The broker will confirm the change, but the hub's login can no longer insert its audit
        // row.
        db().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
        auto refused = co_await register_node(kAuthId);
        EXPECT_EQ(error_of(refused), "INTERNAL Something went wrong on the hub.");
    });
    // Still the one row of the dropped request. The single event shows that the second
    // registration left no event behind without its audit row.
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "1");
    EXPECT_EQ(sql("select count(*) from events.event_log where source = 'vpn'"), "1");
}

TEST(VpnAuthId, OnlyTheIdAsTheComputerShowsIt) {
    // An ID has exactly 24 characters after its prefix. The mixed case adds up to that as well: 12
    // letters, the four in "-_09" and 8 more.
    const std::string body(24, 'A');
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"hskey-authreq-" + body, true},
        {"hskey-authreq-" + std::string(12, 'a') + "-_09" + std::string(8, 'Z'), true},
        {"hskey-authreq-" + body.substr(0, 23), false},
        {"hskey-authreq-" + body + "A", false},
        {" hskey-authreq-" + body.substr(1), false},
        {"hskey-authreq-" + body.substr(0, 23) + ".", false},
        {"HSKEY-AUTHREQ-" + body, false},
    };
    // The case with a leading space is as long as a valid ID, so a check of the length alone would
    // let it through. The prefix must match in lower case.
    for (const auto& c : cases) {
        EXPECT_EQ(graphql::is_auth_id(c.text), c.ok) << c.text;
    }
}

}  // namespace
}  // namespace hub::fleet::vpn
