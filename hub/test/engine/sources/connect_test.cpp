// The GitHub connect API on a migrated database: who may start, open and
// cancel the one attempt, the start's input rules, the attempt's links and
// account by phase, the audit entries of a start and a real cancel, and the
// changes a follower of the attempt sees.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/registration/binding.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/access/identity.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "provider_github/declaration.hpp"
#include "schema/schema.hpp"
#include "support/graphql_hub.hpp"
#include "testing/async.hpp"

namespace hub::engine::sources {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace flow = registration;
using fleet::access::AccessKind;
using fleet::access::AccessScope;
using pelko::testing::Login;
using test_support::GraphqlHub;
using test_support::Headers;
using test_support::TokenRequest;

// The selection shared by started() and the phase test, so both see the same view of an attempt.
// It goes into fmt::format as an argument, not as part of the format string, so the braces round
// "id label" stay single here.
constexpr std::string_view kFields =
    "id phase startedBy startedAt expiresAt pageUrl appId appSlug ownerLogin installUrl "
    "appSettingsUrl failure message account { id label }";

// Flattens an answer's first error into one line, so that a test compares message, code and field
// errors in a single check. An error with code VALIDATION and one field error on label comes out
// as "Some input is not valid. (VALIDATION) label: Give the account ...". An answer without
// "errors" gives "", which is why the tests compare with "" to say that a request was accepted.
std::string message_of(const test_support::Answer& a) {
    const json::value* errors = a.json.as_object().if_contains("errors");
    if (errors == nullptr) {
        return "";
    }
    // Later errors in the list are ignored. An "errors" list that is empty throws here, so it
    // cannot pass for an accepted request.
    const json::object& e = errors->as_array().at(0).as_object();
    std::string out(e.at("message").as_string());
    if (const json::value* x = e.if_contains("extensions")) {
        if (const json::value* code = x->as_object().if_contains("code")) {
            out += fmt::format(" ({})", std::string(code->as_string()));
        }
        if (const json::value* fields = x->as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out += fmt::format(" {}: {}", std::string(f.at("field").as_string()),
                                   std::string(f.at("message").as_string()));
            }
        }
    }
    return out;
}

// Holds a hub whose connect attempts a test can reach in two ways: through GraphQL with ask(), and
// directly in the registry with attempts(). The direct way plays the parts that a browser and
// GitHub would otherwise play, and the GraphQL way then shows what a client sees of it.
class GithubConnectApi : public ::testing::Test {
  protected:
    GithubConnectApi() {
        // The page URL and the ticket links that the first test expects are built on this origin,
        // port included, so the two must change together.
        hub.config.public_origin = "https://hub.example:8443";
        hub.add_operator();
        // GitHub's names stand for loopback, where nothing answers: a watch
        // that asks reaches nobody (its keys here are no keys anyway).
        acquisition::transport::Settings settings;
        const auto loopback = boost::asio::ip::make_address("127.0.0.1");
        settings.names = {{"api.github.test", {loopback}}, {"github.test", {loopback}}};
        settings.system_roots = false;
        auto made =
            setup({provider_github::declaration("https://api.github.test", "https://github.test")},
                  {}, fleet::targets::AddressPolicy(), settings);
        EXPECT_TRUE(made.has_value());
        // Each start's watch passes every 50 ms, so that it ends soon after
        // its attempt: a watch still waiting would hold each test's end.
        made->attempts =
            flow::Attempts::make(std::chrono::milliseconds(50), std::chrono::seconds(1));
        // The attempts have to be replaced before this copy. attempts() and the API both go
        // through hub.sources, so an assignment to made after this line would leave the slow
        // default watch in use.
        hub.sources = *made;
    }

    // Ends the open attempt, so that its watch ends too.
    void end_attempt() {
        // Works on the registry and not through the mutation, so it needs no ID and no sign-in. An
        // empty slot is left alone, and the result of cancel is dropped because callers want an
        // ended attempt, whichever way it ended. Followers see this cancel too, as the
        // subscription test relies on.
        attempts().with([&](std::optional<flow::Attempt>& slot) {
            if (slot) {
                (void)slot->cancel(hub.clock().now());
            }
        });
    }

    // Hands out the registry the API itself uses, by reference. What app_made(), connected() and
    // end_attempt() do to the slot therefore shows in the next GraphQL answer.
    flow::Attempts& attempts() { return hub.sources->attempts; }

    std::string sql(const std::string& text) {
        return hub.database().query_text(Login::Owner, text);
    }

    // Posts a query without variables. With no authorization given it issues a fresh operator
    // login for this one request; headers that carry a bearer go through as they are, so a test
    // can act as an API key or an agent. The parameters are taken by value because the coroutine
    // still reads them after it has been suspended.
    asio::awaitable<test_support::Answer> ask(std::string query, Headers headers = Headers()) {
        if (headers.authorization.empty()) {
            auto login = co_await hub.issue();
            headers.authorization = login.bearer();
        }
        co_return co_await hub.post(std::move(query), {}, std::move(headers));
    }

    // Starts an attempt through the API and returns the kFields view of it. An empty input leaves
    // the argument out altogether, which is a different request from "{}" or "null"; the input
    // test covers those two.
    asio::awaitable<json::object> started(std::string input = "") {
        const std::string args = input.empty() ? "" : "(input: " + input + ")";
        // Doubled braces come out single: started() sends "mutation { startGithubConnect { id
        // phase ... } }", and started("{label: null}") puts "(input: {label: null})" after the
        // mutation's name.
        auto a = co_await ask(
            fmt::format("mutation {{ startGithubConnect{} {{ {} }} }}", args, kFields));
        EXPECT_EQ(message_of(a), "");
        co_return a.json.at("data").at("startGithubConnect").as_object();
    }

    // Moves the current attempt to its App made, as the browser and the
    // code exchange do.
    void app_made(std::string_view slug = "pelko-abc") {
        // The binding stands for the browser and the state is derived from the binding's text for
        // the creation step. The attempt is first given their hashes and later shown the texts, so
        // both values have to come from the same pair for begin_exchange to accept them.
        auto binding = *flow::binding::Minted::fresh();
        auto state = flow::binding::Minted::state(binding.text(), flow::binding::Purpose::Creation);
        // The steps build on one another and must stay in this order: bind the browser, begin the
        // manifest, begin the exchange, record the App. They all run inside one with() call, and
        // the subscription test sees a single change for them, the one to APP_CREATED.
        auto ok = attempts().with([&](std::optional<flow::Attempt>& slot) {
            EXPECT_TRUE(slot.has_value());
            EXPECT_TRUE(slot->bind_browser(binding.hash()).has_value());
            EXPECT_TRUE(slot->begin_manifest(binding.text(), state.hash()).has_value());
            EXPECT_TRUE(slot->begin_exchange(binding.text(), state.text()).has_value());
            // The phase test reads these values back: 42 as the text "42" in appId, the slug
            // inside installUrl, and "acme" as ownerLogin and in the App settings link after a
            // cancel.
            flow::shown::App app{42, std::string(slug), 7, true, "acme"};
            return slot->created(app, flow::Key(std::string_view("pem")), state.hash()).has_value();
        });
        EXPECT_TRUE(ok);
    }

    // Connects the current attempt with `account`, as a finish does.
    void connected(SourceAccountId account) {
        // One reading of the clock serves both the beginning and the finish, so the two steps
        // cannot disagree about the time.
        const auto now = hub.clock().now();
        attempts().with([&](std::optional<flow::Attempt>& slot) {
            // A finish has two halves: begin_finish hands out a turn, and finished() has to name
            // that same turn along with the stored account. The attempt must already have its App,
            // so app_made() comes first.
            auto turn = slot->begin_finish(now);
            EXPECT_TRUE(turn.has_value());
            slot->finished(turn->turn, flow::steps::Stored{false, account}, now);
        });
    }

    // Counts the audit entries of one action on the connect target. The action is pasted into the
    // SQL text, so pass plain literals such as "start" or "cancel".
    int audits(std::string_view action) {
        return std::stoi(sql(fmt::format(
            "SELECT count(*) FROM events.audit_log WHERE target_id = 'sources.github.connect' "
            "AND action = '{}'",
            action)));
    }

    // GoogleTest builds a new fixture for every test, so each test has its own hub. That is what
    // lets a test expect an exact number of audit entries.
    GraphqlHub hub;
};

TEST_F(GithubConnectApi, StartsOpensAndCancelsTheOneAttemptAuditingARealCancelOnce) {
    hub.run([&]() -> asio::awaitable<void> {
        auto none = co_await ask("{ githubConnect { id } }");
        // The whole answer is compared, so that having no attempt is shown to be a plain null with
        // no "errors" beside it.
        EXPECT_EQ(json::serialize(none.json), R"({"data":{"githubConnect":null}})");

        const json::object first = co_await started();
        const std::string id(first.at("id").as_string());
        EXPECT_EQ(first.at("phase"), "WAITING_FOR_BROWSER");
        EXPECT_EQ(first.at("startedBy"), "USER");
        EXPECT_EQ(first.at("pageUrl"), "https://hub.example:8443/connect/github");
        EXPECT_TRUE(first.at("message").is_string());
        // All of these depend on an App, an account or a failure, and an attempt that has just
        // started has none of them. They must be null and not empty texts.
        for (const char* null_field :
             {"appId", "appSlug", "installUrl", "appSettingsUrl", "failure", "account"}) {
            EXPECT_TRUE(first.at(null_field).is_null()) << null_field;
        }
        // 36 characters is the length of a UUID written as text: 32 hex digits and 4 hyphens.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(audits("start"), 1);

        auto read = co_await ask("{ githubConnect { id phase } }");
        EXPECT_EQ(read.json.at("data").at("githubConnect").at("id"), json::value(id));

        // Each link is new and lives 300 s from its making.
        const std::string open =
            fmt::format(R"(mutation {{ openGithubConnect(id: "{}") {{ url expiresAt }} }})", id);
        auto one = co_await ask(open);
        // Without this step both links would be made at the same instant and their expiresAt would
        // be equal. Ten seconds apart, the second expires ten seconds after the first, which the
        // comparison below needs.
        hub.clock().advance(std::chrono::seconds(10));
        auto two = co_await ask(open);
        const json::value& link1 = one.json.at("data").at("openGithubConnect");
        const json::value& link2 = two.json.at("data").at("openGithubConnect");
        const std::string url1(link1.at("url").as_string());
        EXPECT_TRUE(url1.starts_with("https://hub.example:8443/connect/github?ticket=")) << url1;
        // The ticket is what follows the prefix, 43 characters long. Its text differs from link to
        // link, so its length is checked and not its value.
        EXPECT_EQ(url1.size(),
                  std::string("https://hub.example:8443/connect/github?ticket=").size() + 43);
        EXPECT_NE(link1.at("url"), link2.at("url"));
        EXPECT_NE(link1.at("expiresAt"), link2.at("expiresAt"));

        const std::string cancel =
            fmt::format(R"(mutation {{ cancelGithubConnect(id: "{}") {{ phase }} }})", id);
        // The second cancel finds the attempt already cancelled and still answers CANCELLED
        // without an error. Only the first one changed something, so the audit count below stays
        // at 1.
        auto c1 = co_await ask(cancel);
        auto c2 = co_await ask(cancel);
        EXPECT_EQ(c1.json.at("data").at("cancelGithubConnect").at("phase"), "CANCELLED");
        EXPECT_EQ(c2.json.at("data").at("cancelGithubConnect").at("phase"), "CANCELLED");
        EXPECT_EQ(audits("cancel"), 1);
        // No ticket, link or App name reaches the audit log.
        const std::string logs = sql("SELECT string_agg(a::text, ' ') FROM events.audit_log a");
        // The part after '=' is the ticket itself. The query above casts whole rows to text, so
        // the ticket would be found in whichever column it had slipped into.
        EXPECT_EQ(logs.find(url1.substr(url1.find('=') + 1)), std::string::npos);

        // The ended attempt opens no link; a text that is no id, or an old
        // id once another attempt took its place, is not found.
        auto late = co_await ask(open);
        // CONFLICT and not NOT_FOUND: a cancelled attempt is still held under its ID until another
        // takes its place or its time runs out. The same query gets NOT_FOUND further down, after
        // the second start.
        EXPECT_EQ(message_of(late),
                  "The GitHub connection is not at a step that allows this. (CONFLICT)");
        // Explicit nulls for both fields count as not given. The start also shows that a cancelled
        // attempt does not stand in the way of a new one.
        const json::object second = co_await started(R"({label: null, organisation: null})");
        EXPECT_NE(second.at("id"), first.at("id"));
        auto gone = co_await ask(open);
        EXPECT_EQ(message_of(gone), "No GitHub connection with this ID is open. (NOT_FOUND)");
        // A text that cannot be an ID gets the same answer as an unknown ID, so a client has one
        // case to handle and not two.
        auto bad = co_await ask(R"(mutation { cancelGithubConnect(id: "x") { id } })");
        EXPECT_EQ(message_of(bad), "No GitHub connection with this ID is open. (NOT_FOUND)");

        // Ten minutes after its end an attempt is forgotten.
        co_await ask(fmt::format(R"(mutation {{ cancelGithubConnect(id: "{}") {{ id }} }})",
                                 std::string(second.at("id").as_string())));
        // The clock is moved to both sides of the limit: at 599 s after the cancel the attempt is
        // still shown, and one second later, at exactly 600 s, it is gone. The limit itself
        // therefore counts as past.
        hub.clock().advance(std::chrono::seconds(599));
        auto kept = co_await ask("{ githubConnect { id } }");
        EXPECT_FALSE(kept.json.at("data").at("githubConnect").is_null());
        hub.clock().advance(std::chrono::seconds(1));
        auto forgotten = co_await ask("{ githubConnect { id } }");
        EXPECT_TRUE(forgotten.json.at("data").at("githubConnect").is_null());
    });
}

TEST_F(GithubConnectApi, RefusesApiKeysTheMutationsAndAnAgentTheLink) {
    hub.run([&]() -> asio::awaitable<void> {
        // The key has Write scope on purpose. The refusal must come from its being an API key, and
        // a read-only key could be refused for its scope instead.
        auto key = co_await hub.issue(TokenRequest(AccessKind::ApiKey, AccessScope::Write));
        const std::string no_key =
            "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)";
        auto start = co_await ask("mutation { startGithubConnect { id } }", Headers(key.bearer()));
        EXPECT_EQ(message_of(start), no_key);
        // Reading is open to an API key with the smallest scope. The check below asks for the
        // absence of an error, not for a value, since no attempt has been started by now.
        auto read_key = co_await hub.issue(TokenRequest(AccessKind::ApiKey, AccessScope::Read));
        auto read = co_await ask("{ githubConnect { id } }", Headers(read_key.bearer()));
        EXPECT_EQ(message_of(read), "");

        // An agent acting through the operator's sign-in starts and cancels,
        // and the attempt says who started it, but it gets no link.
        auto login = co_await hub.issue();
        Headers agent(login.bearer());
        // The bearer is the operator's own and just the actor differs, so the actor alone turns
        // startedBy from USER into AGENT and causes the refusal of the link.
        agent.actor = "agent";
        auto by_agent = co_await ask("mutation { startGithubConnect { id startedBy } }", agent);
        const json::value& made = by_agent.json.at("data").at("startGithubConnect");
        EXPECT_EQ(made.at("startedBy"), "AGENT");
        const std::string id(made.at("id").as_string());
        auto link = co_await ask(
            fmt::format(R"(mutation {{ openGithubConnect(id: "{}") {{ url }} }})", id), agent);
        EXPECT_EQ(message_of(link),
                  "An AI agent cannot open the one-time link. Give the operator the page link "
                  "instead. (FORBIDDEN)");
        // The same attempt is asked for with the API key, which gets the refusal for keys and not
        // the one for agents. The attempt is still waiting for its browser here, so neither
        // refusal comes from its phase.
        auto open_key =
            co_await ask(fmt::format(R"(mutation {{ openGithubConnect(id: "{}") {{ url }} }})", id),
                         Headers(key.bearer()));
        EXPECT_EQ(message_of(open_key), no_key);
        // Besides showing that an agent may cancel, this ends the attempt, so that its watch does
        // not hold up the end of the test.
        auto cancel = co_await ask(
            fmt::format(R"(mutation {{ cancelGithubConnect(id: "{}") {{ phase }} }})", id), agent);
        EXPECT_EQ(cancel.json.at("data").at("cancelGithubConnect").at("phase"), "CANCELLED");
    });
}

TEST_F(GithubConnectApi, ChecksTheLabelFirstThenTheOrganisation) {
    struct Case {
        const char* input;
        const char* refusal;  // "" when accepted
        const char* label;    // as stored; nullptr for none
        const char* organisation;
    };
    const std::string label64(64, 'x');
    // 68 characters as sent but 64 once the spaces round it are gone. It is accepted, so the
    // length is measured after trimming; label65 is one character over and is refused.
    const std::string spaced = "  " + label64 + "  ";
    const std::string label65(65, 'x');
    const std::string label_error =
        "Some input is not valid. (VALIDATION) label: Give the account a label of 1 to 64 "
        "characters.";
    const std::string org_error =
        "Some input is not valid. (VALIDATION) organisation: Give the login of a GitHub "
        "organisation.";
    // Each "ä" is two bytes in UTF-8, so this label has 64 characters in 128 bytes. That it is
    // accepted shows that the limit counts characters and not bytes.
    std::string many_umlauts;
    for (int i = 0; i < 64; ++i) {
        many_umlauts += "\xc3\xa4";
    }
    // One more than the 39 characters that a GitHub login may have.
    const std::string forty(40, 'a');
    const std::string inputs[] = {
        R"({label: "   "})",
        R"({label: "\u0007\u00ad"})",
        "{label: \"" + spaced + "\"}",
        "{label: \"" + label65 + "\"}",
        "{label: \"" + many_umlauts + "\"}",
        R"({organisation: ""})",
        R"({organisation: "  "})",
        R"({organisation: "-acme"})",
        R"({organisation: "acme-"})",
        R"({organisation: "ac--me"})",
        "{organisation: \"" + forty + "\"}",
        R"({organisation: "  Acme-Co "})",
        R"({label: " ", organisation: "-"})",
        "{}",
        "null",
        "$input",
    };
    // The first part is the refusal, or "" when the start is accepted; the second is the label and
    // organisation to find in the audit entry. "x64" and "umlauts" are marks for label64 and
    // many_umlauts, and nullptr stands for a stored null. The row where both fields are wrong
    // expects the label's error alone, which fixes the order of the checks.
    const std::pair<std::string, std::optional<std::pair<const char*, const char*>>> expected[] = {
        {label_error, {}},
        {label_error, {}},
        {"", {{"x64", nullptr}}},
        {label_error, {}},
        {"", {{"umlauts", nullptr}}},
        {org_error, {}},
        {org_error, {}},
        {org_error, {}},
        {org_error, {}},
        {org_error, {}},
        {org_error, {}},
        {"", {{nullptr, "Acme-Co"}}},
        {label_error, {}},
        {"", {{nullptr, nullptr}}},
        {"", {{nullptr, nullptr}}},
        {"", {{nullptr, nullptr}}},
    };
    hub.run([&]() -> asio::awaitable<void> {
        // Accepted starts follow one another here without a cancel between them. That works
        // because an attempt still waiting for its browser gives way to a new start; one whose App
        // is made would refuse it.
        for (std::size_t i = 0; i < std::size(inputs); ++i) {
            // "$input" stands for a variable sent as null.
            const bool variable = inputs[i] == "$input";
            // The declared type has no "!", so a null may be sent for it. The last row becomes
            // "mutation($input: StartGithubConnectInput) { startGithubConnect(input: $input) { id
            // } }".
            const std::string declared = variable ? "($input: StartGithubConnectInput)" : "";
            json::object variables;
            if (variable) {
                variables["input"] = nullptr;
            }
            std::string query = fmt::format(
                "mutation{} {{ startGithubConnect(input: {}) {{ id }} }}", declared, inputs[i]);
            // Signs in and posts by hand because ask() sends no variables.
            auto login = co_await hub.issue();
            Headers headers(login.bearer());
            auto a = co_await hub.post(std::move(query), std::move(variables), std::move(headers));
            EXPECT_EQ(message_of(a), expected[i].first) << inputs[i];
            if (!expected[i].second) {
                // A refused start has nothing of its own to look up: the newest entry would belong
                // to an earlier row.
                continue;
            }
            // The audit entry of the start holds what was accepted.
            const std::string change =
                sql("SELECT change::text FROM events.audit_log WHERE action = 'start' ORDER BY at "
                    "DESC, id DESC LIMIT 1");
            // The query takes the newest start entry, with the ID deciding between entries of the
            // same time, so this is the entry of the start just made.
            const json::value got = json::parse(change);
            const auto [label, organisation] = *expected[i].second;
            if (label == nullptr) {
                EXPECT_TRUE(got.at("label").is_null()) << inputs[i];
            } else if (std::string_view(label) == "x64") {
                // Compared with label64 and not with the text that was sent, so the audit entry
                // must hold the trimmed label. The organisation below works alike: "  Acme-Co " is
                // stored as "Acme-Co", its capitals kept.
                EXPECT_EQ(got.at("label"), json::value(label64));
            } else {
                EXPECT_EQ(got.at("label"), json::value(many_umlauts));
            }
            if (organisation == nullptr) {
                EXPECT_TRUE(got.at("organisation").is_null()) << inputs[i];
            } else {
                EXPECT_EQ(got.at("organisation"), organisation);
            }
        }
        // The last accepted start is still open. Ending it lets its watch stop, which the end of
        // the test would otherwise wait for.
        end_attempt();
    });
}

TEST_F(GithubConnectApi, ShowsLinksByPhaseRefusesAStartWhileTheAppWaitsAndDropsARemovedAccount) {
    hub.run([&]() -> asio::awaitable<void> {
        const json::object first = co_await started();
        const std::string id(first.at("id").as_string());
        app_made();
        const std::string read = fmt::format("{{ githubConnect {{ {} }} }}", kFields);
        auto made = co_await ask(read);
        const json::value& a = made.json.at("data").at("githubConnect");
        EXPECT_EQ(a.at("phase"), "APP_CREATED");
        EXPECT_EQ(a.at("appId"), "42");
        EXPECT_EQ(a.at("ownerLogin"), "acme");
        EXPECT_EQ(a.at("installUrl"), "https://github.test/apps/pelko-abc/installations/new");
        // The settings link belongs to a cancelled attempt that leaves an App behind. While the
        // App can still be installed, installUrl is the link to follow.
        EXPECT_TRUE(a.at("appSettingsUrl").is_null());

        // At this phase a new start is refused, not swapped in as it is while the browser is
        // awaited. The refused start leaves the attempt in place: connected() below goes on with
        // it.
        auto busy = co_await ask("mutation { startGithubConnect { id } }");
        EXPECT_EQ(message_of(busy),
                  "A GitHub App is made and waits for Install. Finish it or cancel it first. "
                  "(CONFLICT)");
        auto link = co_await ask(
            fmt::format(R"(mutation {{ openGithubConnect(id: "{}") {{ url }} }})", id));
        EXPECT_EQ(message_of(link),
                  "The GitHub connection is not at a step that allows this. (CONFLICT)");

        // Connected with an account that exists, then after it was removed.
        const SourceAccountId account = SourceAccountId::make();
        // The row is written directly because connected() gives the attempt nothing but the
        // account's ID. The label shown by the API has to come from this table, so the row must be
        // there before the read.
        hub.database().run_sql(
            Login::Owner,
            fmt::format("INSERT INTO sources.accounts (id, source, label, instance_key, "
                        "next_sync_at, created_at) VALUES ('{}', 'github', 'acme', '42/9', "
                        "now(), now())",
                        account.to_string()));
        connected(account);
        auto done = co_await ask(read);
        const json::value& c = done.json.at("data").at("githubConnect");
        EXPECT_EQ(c.at("phase"), "CONNECTED");
        EXPECT_TRUE(c.at("installUrl").is_null());
        EXPECT_TRUE(c.at("appSettingsUrl").is_null());
        EXPECT_EQ(c.at("account").at("label"), "acme");
        // A connected attempt cannot be cancelled, whereas cancelling a cancelled one again
        // succeeds, as the first test shows.
        auto cancel = co_await ask(
            fmt::format(R"(mutation {{ cancelGithubConnect(id: "{}") {{ id }} }})", id));
        EXPECT_EQ(message_of(cancel),
                  "The GitHub connection is not at a step that allows this. (CONFLICT)");
        // The attempt keeps the ID of the removed account. Reading it must then give a null
        // account and no error, with the rest of the attempt still readable.
        hub.database().run_sql(Login::Owner, "DELETE FROM sources.accounts");
        auto removed = co_await ask(read);
        EXPECT_EQ(message_of(removed), "");
        EXPECT_TRUE(removed.json.at("data").at("githubConnect").at("account").is_null());

        // A cancelled attempt with its App points at the App's settings.
        co_await started();
        // A slug with a dot is not put into a link. installUrl falls back to the general
        // installations page, where "pelko-abc" gave a link to the App's own page.
        app_made("pelko.dot");
        auto dotted = co_await ask("{ githubConnect { installUrl } }");
        EXPECT_EQ(dotted.json.at("data").at("githubConnect").at("installUrl"),
                  "https://github.test/settings/installations");
        // The answer of started() was not kept, so the ID is taken from the registry.
        auto current = attempts().current(hub.clock().now());
        auto cancelled = co_await ask(fmt::format(
            R"(mutation {{ cancelGithubConnect(id: "{}") {{ phase appSettingsUrl }} }})",
            current->id.to_string()));
        // The owner "acme" is part of the link, which leads to the organisation's list of Apps and
        // does not use the slug.
        EXPECT_EQ(
            json::serialize(cancelled.json.at("data")),
            R"({"cancelGithubConnect":{"phase":"CANCELLED","appSettingsUrl":"https://github.test/organizations/acme/settings/apps"}})");
    });
}

// --- the subscription --------------------------------------------------------

namespace gql = ::graphql;

// Polls the stream once into `out`; raw pointers, as both outlive the task.
asio::awaitable<void> poll_into(gql::ResponseStream* stream,
                                std::optional<std::optional<gql::Response>>* out) {
    auto got = co_await stream->next();
    // The two layers of optional say different things: an empty outer one means the poll has not
    // finished, and an empty inner one means the stream has ended. Waiting for the outer one is
    // how the test tells these apart.
    out->emplace(std::move(got));
}

TEST_F(GithubConnectApi, FollowsEachChangeFromTheNextOnWhicheverAttemptItIs) {
    hub.run([&]() -> asio::awaitable<void> {
        const json::object first = co_await started();
        const std::string a(first.at("id").as_string());

        // A read-only API key may follow.
        auto schema = schema::build_schema(hub.dependencies());
        // Built by hand because the stream runs straight on the schema and not through hub.post(),
        // so no bearer is turned into an identity for it.
        fleet::access::identity::Identity who;
        who.kind = AccessKind::ApiKey;
        who.scope = AccessScope::Read;
        who.expires_at = hub.clock().now() + std::chrono::hours(1);
        who.operator_name = "alice";
        gql::Request request;
        request.query = "subscription { githubConnectChanged { id phase startedBy } }";
        auto stream =
            gql::execute_stream(schema, std::move(request),
                                fleet::access::identity::Identity::into_connection_data(who));
        std::optional<std::optional<gql::Response>> got;
        auto ex = co_await asio::this_coro::executor;
        // The first poll is what makes the stream a follower, so it has to be under way before the
        // attempt changes. It runs as a task of its own because it does not return until there is
        // a change to show.
        asio::co_spawn(ex, poll_into(&stream, &got), asio::detached);
        // Each post gives the other tasks on the executor a turn. The bound of 10000 turns makes a
        // stream that never starts to follow fail at the assertion below, where an open loop would
        // hang.
        for (int i = 0; i < 10000 && attempts().followers() == 0; ++i) {
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(attempts().followers() == 1);

        // Nothing for the attempt as it was; then each change, of the open
        // attempt and of the one that takes its place.
        co_await ask(fmt::format(R"(mutation {{ cancelGithubConnect(id: "{}") {{ id }} }})", a));
        // The spawned poll must be done before stream.next() is called again further down, or two
        // polls of the same stream would overlap.
        for (int i = 0; i < 10000 && !got; ++i) {
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(got.has_value());
        const json::object second = co_await started();
        const std::string b(second.at("id").as_string());
        // Nobody polls the stream between the second start and these two changes. All three must
        // still come out one by one afterwards, so a follower is given the changes themselves and
        // not just the latest state.
        app_made();
        end_attempt();
        // IDs are new in every run, so they are replaced by "a" and "b" to get a fixed text to
        // compare. An error or an early end of the stream becomes a word in that text, and the
        // comparison then shows at which place it came.
        auto shown = [&](const std::optional<gql::Response>& r) -> std::string {
            if (!r || !r->errors.empty()) {
                return r ? "error" : "end";
            }
            const auto& v = r->data->at("githubConnectChanged");
            const std::string id(v.at("id").as_string());
            return fmt::format("{} {} {}",
                               id == a   ? "a"
                               : id == b ? "b"
                                         : id,
                               std::string(v.at("phase").as_string()),
                               std::string(v.at("startedBy").as_string()));
        };
        std::vector<std::string> seen{shown(*got)};
        // Exactly three more, for the start, the App and the cancel of the second attempt. Asking
        // for a fifth entry would wait for a change that does not come.
        for (int i = 0; i < 3; ++i) {
            auto next = co_await stream.next();
            seen.push_back(shown(next));
        }
        EXPECT_EQ(fmt::format("{}", fmt::join(seen, ", ")),
                  "a CANCELLED USER, b WAITING_FOR_BROWSER USER, b APP_CREATED USER, b "
                  "CANCELLED USER");
    });
}

}  // namespace
}  // namespace hub::engine::sources
