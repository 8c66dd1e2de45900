// The GitHub connect flow against GitHub's stand-in on a network-namespace
// host: the browser's road through the connect routes, the code exchange,
// the installation finish and the installation watch.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/registration/binding.hpp"
#include "engine/sources/registration/exchange.hpp"
#include "engine/sources/registration/finish.hpp"
#include "engine/sources/registration/installation.hpp"
#include "engine/sources/registration/routes.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/process_log.hpp"
#include "http/call.hpp"
#include "provider_github/declaration.hpp"
#include "routes.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/github_stand_in.hpp"
#include "support/graphql_hub.hpp"
#include "testing/async.hpp"
#include "testing/memory.hpp"
#include "testing/netns.hpp"

namespace hub::engine::sources {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace flow = registration;
using fleet::access::AccessKind;
using fleet::access::AccessScope;
using pelko::testing::Login;
using test_support::GithubStandIn;
using test_support::GraphqlHub;
using test_support::Headers;
using test_support::TokenRequest;

// --- the browser's road, the exchange, the finish and the watch ------------

std::string json_text(const std::string& s) {
    // Serializing a bare string yields it quoted and escaped, so a PEM key with line breaks can be
    // put straight into the hand-written JSON below. The result brings its own quotes, which is
    // why the format strings leave its place as a plain {}.
    return json::serialize(json::value(s));
}

// Every line of the process log, for what must not be in it.
std::mutex log_mutex;
// The string has no lock of its own. Whoever touches it holds log_mutex first, as the log sink in
// SetUp does.
std::string& log_text() {
    static std::string text;
    return text;
}

// The hub's connect routes and API with GitHub's stand-in on a netns host.
class GithubConnectFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        // The static runs the log's init once per process, although each test builds a new
        // fixture. The sink captures nothing, so it can outlive the fixture that installed it, and
        // later tests check the remembered result.
        static const bool logging =
            fleet::events::process_log::init("info", [](std::string_view l) {
                std::lock_guard lock(log_mutex);
                log_text() += l;
                log_text() += '\n';
            }).has_value();
        ASSERT_TRUE(logging);
        github.emplace();
        pem = test_support::rsa_pem();
        // The same origin is given to the router below and sent as the Origin header by the tests
        // that post to the open route. The three must stay equal, or those posts would be refused
        // for their origin.
        hub.config.public_origin = "https://hub.example:8443";
        hub.add_operator();
        // GitHub's stand-in judges App tokens by its own clock.
        hub.clock().set(std::chrono::system_clock::now());
        acquisition::transport::Settings settings;
        settings.names = github->names();
        settings.extra_roots = {github->ca_der()};
        settings.system_roots = false;
        auto made = setup(
            {provider_github::declaration(GithubStandIn::api_origin, GithubStandIn::web_origin)},
            {}, fleet::targets::AddressPolicy(), settings);
        ASSERT_TRUE(made.has_value());
        // The first duration is the wait between two asks of the installation watch. At 50 ms a
        // watch finds its installation within a test's patience. The slow-watch test swaps in 60 s
        // instead.
        made->attempts =
            flow::Attempts::make(std::chrono::milliseconds(50), std::chrono::seconds(2));
        // The short-wait attempts are put into the sources before this copy is handed to the hub,
        // so the routes and the tests' attempts() work on the same ones.
        hub.sources = *made;
        hub.add_router([](const schema::Dependencies& d) {
            return routes::connect_github(
                d, fleet::access::origin::PublicOrigin{"https://hub.example:8443"});
        });
    }

    // The App GitHub makes for code "good": id 12, its key, owned by acme.
    std::string app_reply(const std::string& key) const {
        // The doubled braces are fmt's escape for literal ones. The owner id 5 has to match the
        // account id in scenario() and the App the tests build by hand, because an installation
        // counts only when it sits on the App's owner.
        return fmt::format(
            R"({{"id":12,"slug":"pelko-x","owner":{{"id":5,"login":"acme","type":"Organization"}},"pem":{}}})",
            json_text(key));
    }

    // `extra`: more members of the scenario, each starting with ",".
    void scenario(const std::string& extra = "") const {
        // With an empty extra this gives
        // {"apps":{"12":key},"installations":[7],"codes":{"good":reply},"app_installations":[...]}.
        // Some tests name app_installations again in extra and count on the later member being the
        // one taken, so extra has to stay last.
        github->scenario(fmt::format(
            R"({{"apps":{{"12":{}}},"installations":[7],"codes":{{"good":{}}},"app_installations":[{{"id":7,"app_id":12,"account":{{"id":5}}}}]{}}})",
            json_text(pem), app_reply(pem), extra));
    }

    int asked(std::string_view method, std::string_view path_prefix) const {
        int n = 0;
        for (const auto& r : github->requests()) {
            if (r.at("method").as_string() == method &&
                std::string_view(r.at("path").as_string()).starts_with(path_prefix)) {
                ++n;
            }
        }
        return n;
    }

    // Each question is asked with a newly issued login as a bearer token, so no test depends on an
    // earlier session. The query is taken by value because a coroutine keeps its parameters in its
    // frame, where a reference to a temporary string could dangle.
    asio::awaitable<test_support::Answer> ask(std::string query) {
        auto login = co_await hub.issue();
        Headers headers(login.bearer());
        co_return co_await hub.post(std::move(query), {}, std::move(headers));
    }

    // The cookie argument is the bare value, as cookie_of returns it, and the name is added here.
    // An empty value sends no Cookie header at all, which stands for a browser that was never
    // bound.
    asio::awaitable<test_support::Answer> get(std::string target, std::string cookie = "") {
        http::testing::Call call;
        call.target = std::move(target);
        if (!cookie.empty()) {
            call.headers.emplace_back("Cookie",
                                      std::string(flow::routes::cookie_name) + "=" + cookie);
        }
        co_return co_await hub.call(std::move(call));
    }

    // The at() calls throw when the mutation brought no data, so a refused start fails the test
    // here and not later with an empty id.
    asio::awaitable<std::string> started_id() {
        auto a = co_await ask("mutation { startGithubConnect { id } }");
        co_return std::string(a.json.at("data").at("startGithubConnect").at("id").as_string());
    }

    // Asks for a ticket for a started attempt; asking twice for the same id gives two tickets that
    // can each be opened. The 7 is the length of "ticket=", and the rest of the URL is taken
    // whole, so the ticket must be its last parameter.
    asio::awaitable<std::string> ticket_of(std::string id) {
        auto a = co_await ask(
            fmt::format(R"(mutation {{ openGithubConnect(id: "{}") {{ url }} }})", id));
        const std::string url(a.json.at("data").at("openGithubConnect").at("url").as_string());
        co_return url.substr(url.find("ticket=") + 7);
    }

    // The browser token a ticket binds, from the answer's Set-Cookie.
    static std::string cookie_of(const test_support::Answer& a) {
        // From "__Host-pelko-connect=abc; Max-Age=3600" the first '=' and the first ';' enclose
        // "abc". An answer without the header gives an empty string, which get() in turn sends as
        // no cookie.
        const std::string set = a.header("Set-Cookie").value_or("");
        const auto eq = set.find('=');
        const auto end = set.find(';');
        return eq == std::string::npos ? "" : set.substr(eq + 1, end - eq - 1);
    }

    // The state of the start page's form target.
    static std::string state_of(const test_support::Answer& a) {
        // The 7 skips "?state=", and the state runs to the quote that closes the attribute. With
        // the '?' at 10 and the quote at 20, the text starts at 17 and is 20 - 10 - 7 = 3
        // characters long.
        const auto at = a.body.find("?state=");
        if (at == std::string::npos) {
            return "";
        }
        const auto end = a.body.find('"', at);
        return a.body.substr(at + 7, end - at - 7);
    }

    // Reads the phase through the API as Pelko's own page would, not from the attempt's slot. A
    // null githubConnect means there is no attempt and becomes "none".
    asio::awaitable<std::string> phase() {
        auto a = co_await ask("{ githubConnect { phase } }");
        const json::value& v = a.json.at("data").at("githubConnect");
        co_return v.is_null() ? std::string("none") : std::string(v.at("phase").as_string());
    }

    // Runs as the database owner and returns text, so counts are compared with strings such as
    // "1".
    std::string sql(const std::string& text) {
        return hub.database().query_text(Login::Owner, text);
    }

    // Goes through hub.sources on every call, so a test that replaces the attempts gets the new
    // ones from then on.
    flow::Attempts& attempts() { return hub.sources->attempts; }

    std::optional<GithubStandIn> github;
    std::string pem;
    GraphqlHub hub;
};

// Walks the whole road in its real order: ticket, cookie, start page, created return, installed
// return. Each step needs a value taken from the answer before it, so the steps cannot be
// reordered or run alone.
TEST_F(GithubConnectFlow, CarriesTheBrowserFromItsTicketToAConnectedAccount) {
    scenario();
    hub.run([&]() -> asio::awaitable<void> {
        const std::string id = co_await started_id();
        const std::string ticket = co_await ticket_of(id);

        // Opening the ticket spends it: the browser gets its cookie and is redirected to a URL
        // without the ticket. The second visit below, with the same ticket, must therefore get
        // 400.
        auto bound = co_await get("/connect/github?ticket=" + ticket);
        EXPECT_EQ(bound.status, 303u);
        EXPECT_EQ(bound.header("Location"), "/connect/github/start");
        const std::string cookie = cookie_of(bound);
        EXPECT_EQ(cookie.size(), 43u);
        // The whole header is compared because each attribute matters. Browsers accept a __Host-
        // cookie only with Secure, Path=/ and no Domain, and SameSite=Lax still sends it when
        // GitHub navigates the tab back, which Strict would not.
        EXPECT_EQ(bound.header("Set-Cookie"),
                  fmt::format("__Host-pelko-connect={}; Max-Age=3600; Path=/; Secure; "
                              "HttpOnly; SameSite=Lax",
                              cookie));
        for (const char* h : {"Cache-Control", "Referrer-Policy", "X-Content-Type-Options",
                              "Strict-Transport-Security", "Cross-Origin-Opener-Policy",
                              "Content-Security-Policy"}) {
            EXPECT_TRUE(bound.header(h).has_value()) << h;
        }
        auto again = co_await get("/connect/github?ticket=" + ticket);
        EXPECT_EQ(again.status, 400u);

        auto start = co_await get("/connect/github/start", cookie);
        EXPECT_EQ(start.status, 200u);
        const std::string policy = start.header("Content-Security-Policy").value_or("");
        EXPECT_NE(policy.find("'sha256-8lDeP0UDwCO6/RhblgeH/ctdBzjVpJxrXizsnIk3cEQ='"),
                  std::string::npos);
        // The start page posts its form to GitHub, so the policy has to name GitHub's origin as a
        // form target or the browser would block the submission.
        EXPECT_NE(policy.find("form-action https://github.test"), std::string::npos) << policy;
        EXPECT_NE(start.body.find("https://github.test/settings/apps/new?state="),
                  std::string::npos);
        const std::string state = state_of(start);
        EXPECT_EQ(state.size(), 43u);
        // Serving the start page is what moves the attempt on: by now the hub has handed out a
        // state and expects the browser to come back from GitHub with it.
        EXPECT_EQ(co_await phase(), "AT_GITHUB");

        // The return must bring both the state from the start page and the cookie. The hub then
        // exchanges the code itself and sends the browser on to the App's install page with a
        // fresh state.
        auto created = co_await get("/connect/github/created?code=good&state=" + state, cookie);
        EXPECT_EQ(created.status, 303u);
        const std::string install = created.header("Location").value_or("");
        EXPECT_TRUE(
            install.starts_with("https://github.test/apps/pelko-x/installations/new?state="))
            << install;
        EXPECT_EQ(asked("POST", "/app-manifests/good/conversions"), 1);
        EXPECT_EQ(co_await phase(), "APP_CREATED");
        EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log WHERE action = 'create' AND "
                      "target_id = 'sources.github.connect'"),
                  "1");
        // Reloading the return sends the browser to the install page again.
        auto reload = co_await get("/connect/github/created?code=good&state=" + state, cookie);
        // The code was already spent, so a reload is answered with the same install address, state
        // included. A return with a foreign state gets a page and no redirect, so it never learns
        // that address.
        EXPECT_EQ(reload.header("Location"), install);
        auto other = co_await get("/connect/github/created?code=good&state=x", cookie);
        EXPECT_EQ(other.status, 200u);

        // The 6 is the length of "state=". This state belongs to the installation step and is not
        // the one from the start page, so both are looked for in the audit log below.
        const std::string install_state = install.substr(install.find("state=") + 6);
        auto installed =
            co_await get("/connect/github/installed?installation_id=7&setup_action=install&state=" +
                             install_state,
                         cookie);
        EXPECT_EQ(installed.status, 200u);
        EXPECT_NE(installed.body.find("GitHub is connected. You can close this tab and go back "
                                      "to Pelko."),
                  std::string::npos)
            << installed.body;
        // An empty value with Max-Age=0 makes the browser drop the cookie. The name, path and
        // Secure must match the ones it was set with, or the browser would keep the old cookie.
        EXPECT_EQ(installed.header("Set-Cookie"),
                  "__Host-pelko-connect=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Lax");
        EXPECT_EQ(co_await phase(), "CONNECTED");
        // The key "12/7" is the App's id and the installation's id. PostgreSQL writes the boolean
        // as "true" when it is joined to text, so one string checks label, key and stored
        // credential.
        EXPECT_EQ(sql("SELECT label || ' ' || instance_key || ' ' || (credential_id IS NOT NULL) "
                      "FROM sources.accounts"),
                  "acme 12/7 true");
        auto done = co_await ask("{ githubConnect { account { label } } }");
        EXPECT_EQ(done.json.at("data").at("githubConnect").at("account").at("label"), "acme");
        // Neither the ticket, the cookie nor a state reached the audit log.
        const std::string logs = sql("SELECT string_agg(a::text, ' ') FROM events.audit_log a");
        // The query casts whole rows to text, so a secret would be found in whichever column it
        // had landed.
        for (const std::string& secret : {ticket, cookie, state, install_state}) {
            EXPECT_EQ(logs.find(secret), std::string::npos);
        }
    });
}

// GitHub's conversion reply carries secrets beside the App's key: once the
// account is connected, none of them is left in the hub's memory, neither
// as the reply came (the TLS records, the read buffer) nor as its escaped
// strings were decoded.
TEST_F(GithubConnectFlow, LeavesNoCopyOfTheConversionsSecretsOnceConnected) {
    using pelko::testing::copies_in_memory;
    // The marker is held in masked form, so that the test's own variable is not counted as a copy
    // of the secret by the memory search.
    const std::string masked = pelko::testing::masked_marker(40);
    // Built in two halves around the secret, so that the plain marker never passes through fmt's
    // buffers. In the raw string the trailing \t stays a backslash and a t, a JSON escape that
    // makes a parser decode the string and not merely point into the reply.
    const std::string before =
        fmt::format(R"({{"apps":{{"12":{}}},"installations":[7],"codes":{{"good":{{"id":12,)"
                    R"("slug":"pelko-x","owner":{{"id":5,"login":"acme","type":"Organization"}},)"
                    R"("pem":{},"client_secret":"\t)",
                    json_text(pem), json_text(pem));
    // This half is not a format string, so its braces are single: the first }} closes the reply
    // and then "codes".
    const std::string after =
        R"(","webhook_secret":null}},"app_installations":[{"id":7,"app_id":12,"account":{"id":5}}]})";
    std::string text;
    // The full size is reserved up front. Otherwise appending the second half could move the
    // string to a larger buffer and leave the plain marker behind in the freed one, which the
    // search would count.
    text.reserve(before.size() + masked.size() + after.size());
    text += before;
    pelko::testing::append_unmasked(text, masked);
    text += after;
    github->secret_scenario(text);
    // The count must be zero before the hub has seen the reply. Only then does a copy found at the
    // end come from the flow and not from preparing the scenario.
    ASSERT_EQ(copies_in_memory(masked), 0u);
    hub.run([&]() -> asio::awaitable<void> {
        const std::string id = co_await started_id();
        const std::string ticket = co_await ticket_of(id);
        auto bound = co_await get("/connect/github?ticket=" + ticket);
        const std::string cookie = cookie_of(bound);
        auto start = co_await get("/connect/github/start", cookie);
        const std::string state = state_of(start);
        auto created = co_await get("/connect/github/created?code=good&state=" + state, cookie);
        const std::string install = created.header("Location").value_or("");
        const std::string installed =
            "/connect/github/installed?installation_id=7&setup_action=install&state=" +
            install.substr(install.find("state=") + 6);
        co_await get(installed, cookie);
        EXPECT_EQ(co_await phase(), "CONNECTED");
        // The search comes after the phase check because the claim holds only for a connected
        // account: until then the attempt still needs the App's key from that same reply.
        EXPECT_EQ(copies_in_memory(masked), 0u);
    });
}

TEST_F(GithubConnectFlow, AnswersBrowsersOnTheWrongRoadWithTheirPages) {
    scenario();
    hub.run([&]() -> asio::awaitable<void> {
        const std::string id = co_await started_id();
        auto first = co_await get("/connect/github?ticket=" + co_await ticket_of(id));
        // Two tickets of the same attempt are opened one after the other, as by two browsers. The
        // later binding replaces the earlier one, so the first browser's cookie no longer fits and
        // gets 400.
        auto second = co_await get("/connect/github?ticket=" + co_await ticket_of(id));
        const std::string old_cookie = cookie_of(first);
        auto elsewhere = co_await get("/connect/github/start", old_cookie);
        EXPECT_EQ(elsewhere.status, 400u);
        EXPECT_NE(elsewhere.body.find("This page belongs to a GitHub connection in another "
                                      "browser, or the link is old. Go back to Pelko."),
                  std::string::npos)
            << elsewhere.body;
        auto no_cookie = co_await get("/connect/github/start");
        EXPECT_EQ(no_cookie.status, 400u);

        // A ticket named twice is no ticket; a percent-escaped one is refused.
        auto twice = co_await get("/connect/github?ticket=a&ticket=a");
        // With the parameter repeated the hub picks neither value and shows the entry page as if
        // no ticket were there: 200 and no cookie. The escaped ticket below is an error instead,
        // since it is not decoded to "A".
        EXPECT_EQ(twice.status, 200u);
        EXPECT_EQ(twice.header("Set-Cookie"), std::nullopt);
        // The entry page's button must reach open with the page's Origin.
        EXPECT_EQ(twice.header("Referrer-Policy"), "same-origin");
        auto escaped = co_await get("/connect/github?ticket=%41");
        EXPECT_EQ(escaped.status, 400u);

        // Open: without Origin 403, with a bearer instead of the browser's
        // session 401; a method the path does not take is 405, protected too.
        http::testing::Call open;
        open.method = boost::beast::http::verb::post;
        open.target = "/connect/github/open";
        // This call has neither an Origin nor a login, and the answer is 403 and not 401: the
        // origin is judged before the credentials.
        auto no_origin = co_await hub.call(open);
        EXPECT_EQ(no_origin.status, 403u);
        auto login = co_await hub.issue();
        // The origin is now right and the token is one the API accepts, so the 401 comes from the
        // kind of login alone: the open route wants the browser's session cookie.
        open.headers = {{"Origin", "https://hub.example:8443"}, {"Authorization", login.bearer()}};
        auto bearer = co_await hub.call(open);
        EXPECT_EQ(bearer.status, 401u);
        http::testing::Call wrong;
        wrong.method = boost::beast::http::verb::delete_;
        wrong.target = "/connect/github";
        // A refusal by method carries the same protective headers as a page, so they must be added
        // to error answers as well as to the handlers' own.
        auto refused = co_await hub.call(wrong);
        EXPECT_EQ(refused.status, 405u);
        EXPECT_EQ(refused.header("Cache-Control"), "no-store");
        EXPECT_EQ(refused.header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(refused.header("Content-Security-Policy"),
                  "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri "
                  "'none'; frame-ancestors 'none'");

        // An installation return from another browser shows its page.
        auto stray =
            co_await get("/connect/github/installed?installation_id=7&state=x", old_cookie);
        EXPECT_EQ(stray.status, 200u);
        (void)second;
        // The attempt's watch ends with it.
        attempts().with(
            [&](std::optional<flow::Attempt>& slot) { (void)slot->cancel(hub.clock().now()); });
        // The cancel has to come before the wake-up. A watch woken first would find the attempt
        // still running and go back to waiting.
        attempts().wake();
    });
}

// The refusals the browser's usual road does not meet, each with its status
// and page: no attempt at all, an agent or another browser at the open
// route, a step already done, an installation the hub cannot confirm, and
// the returns to an attempt that was cancelled.
TEST_F(GithubConnectFlow, AnswersTheOtherRefusalsWithTheirStatusAndPage) {
    // GitHub lists no installation of the App, so nothing but the routes
    // ends the attempt.
    scenario(R"(,"app_installations":[])");
    // These texts are repeated in full and not taken from the hub, so a changed wording fails the
    // test. shows() looks for the complete paragraph, tags included, which keeps a page that
    // merely contains the sentence from passing.
    const std::string nothing_waiting = "No GitHub connection is waiting. Start one in Pelko.";
    const std::string elsewhere =
        "This page belongs to a GitHub connection in another browser, or the link is old. Go "
        "back to Pelko.";
    const std::string if_installed =
        "If you installed the App, Pelko finishes the connection. You can close this tab.";
    const std::string step_done = "This step is done. Go back to Pelko to see what comes next.";
    const std::string app_made =
        "The App is made. Pelko finishes the connection when GitHub shows it is installed. You "
        "can close this tab.";
    const std::string could_not =
        "Pelko could not finish connecting GitHub. Go back to Pelko to see what to do next.";
    const std::string cleared =
        "__Host-pelko-connect=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Lax";
    auto shows = [](const test_support::Answer& a, unsigned status, const std::string& text) {
        return a.status == status && a.body.find("<p>" + text + "</p>") != std::string::npos;
    };
    hub.run([&]() -> asio::awaitable<void> {
        // A login of the browser kind is sent as the session cookie, not as a bearer token. That
        // is what lets the same call succeed further down, once an attempt is waiting.
        auto browser = co_await hub.issue(TokenRequest(AccessKind::Browser, AccessScope::Write));
        http::testing::Call open;
        open.method = boost::beast::http::verb::post;
        open.target = "/connect/github/open";
        open.headers = {{"Origin", "https://hub.example:8443"},
                        {"Cookie", "__Host-pelko=" + browser.text}};
        // A copy of the accepted call with one header more, so the header alone explains the
        // different answer.
        http::testing::Call agent = open;
        agent.headers.emplace_back("pelko-actor", "agent");

        // No attempt.
        auto none = co_await hub.call(open);
        // Origin and session are right here, so 409 means only that nothing is waiting to be
        // opened. The two returns from GitHub differ: created answers 400, and installed answers
        // 200 with advice, since the App may well have been installed.
        EXPECT_TRUE(shows(none, 409, nothing_waiting)) << none.status << none.body;
        auto no_created = co_await get("/connect/github/created?code=good&state=x");
        EXPECT_TRUE(shows(no_created, 400, elsewhere)) << no_created.body;
        auto no_installed = co_await get("/connect/github/installed?installation_id=7&state=x");
        EXPECT_TRUE(shows(no_installed, 200, if_installed)) << no_installed.body;

        // The open route binds only the signed-in operator's own browser.
        const std::string id = co_await started_id();
        // The refused agent must leave the attempt unbound and waiting. The operator's own call
        // straight after it proves that by being redirected to the start page.
        auto by_agent = co_await hub.call(agent);
        EXPECT_TRUE(shows(by_agent, 401,
                          "Sign in to Pelko in this browser, then open the link "
                          "again."))
            << by_agent.status << by_agent.body;
        auto bound = co_await hub.call(open);
        EXPECT_EQ(bound.status, 303u);
        EXPECT_EQ(bound.header("Location"), "/connect/github/start");
        const std::string cookie = cookie_of(bound);
        auto start = co_await get("/connect/github/start", cookie);
        const std::string state = state_of(start);
        auto created = co_await get("/connect/github/created?code=good&state=" + state, cookie);
        EXPECT_EQ(created.status, 303u);
        const std::string location = created.header("Location").value_or("");
        const std::string install_state = location.substr(location.find("state=") + 6);

        // The App is made: the start page's step is done, an installation
        // return with another state or an id the hub cannot confirm leaves
        // it waiting for GitHub.
        auto again = co_await get("/connect/github/start", cookie);
        // The cookie still fits, so this is 409 for a finished step and not 400 for a foreign
        // browser.
        EXPECT_TRUE(shows(again, 409, step_done)) << again.status << again.body;
        auto wrong_state =
            co_await get("/connect/github/installed?installation_id=7&state=x", cookie);
        EXPECT_TRUE(shows(wrong_state, 200, if_installed)) << wrong_state.body;
        // Both ids come with the right cookie and state, so the id alone stops them. The first has
        // 21 digits and exceeds the largest unsigned 64-bit number, 18446744073709551615. The
        // second has a sign before its digit.
        for (const char* unconfirmed : {"123456789012345678901", "+7"}) {
            auto waited = co_await get(fmt::format("/connect/github/installed?installation_id={}"
                                                   "&state={}",
                                                   unconfirmed, install_state),
                                       cookie);
            EXPECT_TRUE(shows(waited, 200, app_made)) << unconfirmed << " " << waited.body;
            // The cookie is left in place, because the attempt is not over and the same browser
            // may still return with a usable id.
            EXPECT_EQ(waited.header("Set-Cookie"), std::nullopt) << unconfirmed;
        }
        // The trailing slash matters: the watch may list "/app/installations" in the meantime, and
        // only lookups of a single installation are counted here.
        EXPECT_EQ(asked("GET", "/app/installations/"), 0) << "nothing unconfirmed was asked";
        EXPECT_EQ(co_await phase(), "APP_CREATED");

        // Cancelled: the create return's step is past, and the install
        // return is the bound browser's last page whatever its state.
        co_await ask(fmt::format(R"(mutation {{ cancelGithubConnect(id: "{}") {{ id }} }})", id));
        // Cookie and state are the genuine ones from before the cancel, so the 409 comes from the
        // attempt's phase. Without a cookie the same route answered 400 above.
        auto late_created =
            co_await get("/connect/github/created?code=good&state=" + state, cookie);
        EXPECT_TRUE(shows(late_created, 409, step_done)) << late_created.body;
        auto late_installed =
            co_await get("/connect/github/installed?installation_id=7&state=x", cookie);
        EXPECT_TRUE(shows(late_installed, 200, could_not)) << late_installed.body;
        // The attempt cannot go on, so the cookie has no further use and is cleared, as it is
        // after a successful connection.
        EXPECT_EQ(late_installed.header("Set-Cookie"), cleared);
        attempts().wake();
    });
}

// Brings a fresh attempt to its code exchange, bound to a browser.
flow::AttemptId exchanging(flow::Attempts& attempts, clock::Instant now) {
    flow::steps::Request request{"pelko-x", {}, std::nullopt, std::nullopt};
    auto made =
        attempts.start(flow::Attempt::begin(std::move(request), flow::AttemptId::make(), now), now);
    // The start must be accepted, so callers first cancel or complete the attempt that held the
    // slot before. EXPECT is used because gtest's ASSERT returns without a value, which a function
    // with a result does not allow.
    EXPECT_TRUE(made.has_value());
    // The attempt is given only hashes to keep, while the texts are what a browser would bring
    // back. The state is made from the binding's text and a purpose, so a state for creation
    // differs from one for installation.
    auto binding = *flow::binding::Minted::fresh();
    auto state = flow::binding::Minted::state(binding.text(), flow::binding::Purpose::Creation);
    // The three steps must run in this order: the browser is bound, the manifest step records the
    // state's hash, and the exchange step takes the binding and state texts to check against what
    // was recorded.
    attempts.with([&](std::optional<flow::Attempt>& slot) {
        EXPECT_TRUE(slot->bind_browser(binding.hash()).has_value());
        EXPECT_TRUE(slot->begin_manifest(binding.text(), state.hash()).has_value());
        EXPECT_TRUE(slot->begin_exchange(binding.text(), state.text()).has_value());
    });
    return made->id;
}

// Waits, polling, until `holds` is true or 10 s have passed; whether it held.
template <class F>
asio::awaitable<bool> until(F holds) {
    // The timer waits on the coroutine's own executor without blocking it, so the work that is
    // being waited for can run between two polls.
    auto timer = asio::steady_timer(co_await asio::this_coro::executor);
    // 1000 rounds of 10 ms make the 10 s. The check after the loop catches a condition that came
    // true during the last wait.
    for (int i = 0; i < 1000; ++i) {
        if (holds()) {
            co_return true;
        }
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return holds();
}

// A clock moved by hand that counts its reads: the watch reads it once when
// woken, so a test knows the wake-up was weighed.
class CountingClock final : public clock::Clock {
  public:
    // The time is kept as a plain tick count because that fits an atomic. The test can then move
    // the clock while the watch, running as its own task, reads it.
    explicit CountingClock(clock::Instant start) : now_(start.time_since_epoch().count()) {}
    // now() is const in the interface, so the counter has to be mutable to be raised here. Anyone
    // else calling now() raises it too, so a test must not read the time itself between taking a
    // count and waiting for it to grow.
    clock::Instant now() const override {
        reads_.fetch_add(1);
        return clock::Instant{clock::Instant::duration{now_.load()}};
    }
    void advance(std::chrono::seconds by) {
        now_.fetch_add(std::chrono::duration_cast<clock::Instant::duration>(by).count());
    }
    int reads() const { return reads_.load(); }

  private:
    std::atomic<clock::Instant::rep> now_;
    mutable std::atomic<int> reads_{0};
};

TEST_F(GithubConnectFlow, ExchangesTheCodeOnceOrTwiceAndFailsByWhatGithubSaid) {
    const std::string weak = test_support::rsa_pem(1024);
    // The number of posts separates a code refused by the hub itself (0) from one GitHub judged
    // (1) and one that was tried again (2). app_kept says whether the attempt still names the App
    // after the exchange.
    struct Case {
        const char* name;
        std::string code;
        std::string extra;  // scenario members
        int posts;
        const char* phase;
        const char* failure;  // "" for none
        bool app_kept;
    };
    // An opened member that each case completes: status + "404}" gives
    // ,"code_status":{"good":404}. A list is used up one answer per request, so [502,201] fails
    // once and then succeeds.
    const std::string status = R"(,"code_status":{"good":)";
    // The pattern: an unusable code is never sent, a 502 is tried once more, and other refusals
    // are final. A 403 counts as unreachable only when it is a rate limit. A 200 is not the 201
    // expected for a made App. With the weak key the App does exist at GitHub, so its slug is kept
    // although the attempt failed.
    const std::vector<Case> cases{
        {"a dot", "a.b", "", 0, "FAILED", "EXCHANGE_REFUSED", false},
        {"empty", "", "", 0, "FAILED", "EXCHANGE_REFUSED", false},
        {"201 characters", std::string(201, 'a'), "", 0, "FAILED", "EXCHANGE_REFUSED", false},
        {"502 then 201", "good", status + "[502,201]}", 2, "APP_CREATED", "", true},
        {"502 twice", "good", status + "[502,502]}", 2, "FAILED", "GITHUB_UNREACHABLE", false},
        {"404", "good", status + "404}", 1, "FAILED", "EXCHANGE_REFUSED", false},
        {"422", "good", status + "422}", 1, "FAILED", "EXCHANGE_REFUSED", false},
        {"403", "good", status + "403}", 1, "FAILED", "EXCHANGE_REFUSED", false},
        {"a rate-limited 403", "good", status + R"(403},"conversion_limited":true)", 1, "FAILED",
         "GITHUB_UNREACHABLE", false},
        {"200", "good", status + "200}", 1, "FAILED", "REPLY_UNUSABLE", false},
        {"a 1024-bit key", "weak", fmt::format(R"(,"codes":{{"weak":{}}})", app_reply(weak)), 1,
         "FAILED", "REPLY_UNUSABLE", true},
    };
    hub.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The flow's functions are called directly, without the routes, so the test supplies the
        // executor, database pool, bus, clock and vault they run on.
        auto s = Scheduling::make(executor, hub.pool(), hub.bus(), hub.shared_clock(), hub.vault(),
                                  *hub.sources);
        for (const Case& c : cases) {
            // The weak case brings its own "codes" in extra, so the scenario starts from an empty
            // one and the later member gives the reply with the 1024-bit key.
            if (c.code == "weak") {
                github->scenario(fmt::format(R"({{"codes":{{}}{}}})", c.extra));
            } else {
                scenario(c.extra);
            }
            const int before = asked("POST", "/app-manifests/");
            const auto id = exchanging(attempts(), hub.clock().now());
            // No browser returns from the install page in this test, so a fixed "b" can stand in
            // for the binding's text. The state's text is copied on the next line because the
            // state itself is moved into the call.
            auto state = flow::binding::Minted::state("b", flow::binding::Purpose::Installation);
            const std::string state_text = state.text();
            flow::steps::Starter starter;
            std::string code = c.code;
            auto created = co_await flow::exchange::exchanged(s, std::move(code), std::move(state),
                                                              id, std::move(starter), attempts());
            EXPECT_EQ(asked("POST", "/app-manifests/") - before, c.posts) << c.name;
            auto shown = attempts().current(hub.clock().now());
            // An equality of two booleans: the exchange returns an install address exactly when
            // the attempt reached AppCreated, so neither may change without the other.
            EXPECT_EQ(shown->phase == flow::shown::Phase::AppCreated, created.has_value())
                << c.name;
            if (created) {
                EXPECT_EQ(*created,
                          "https://github.test/apps/pelko-x/installations/new?state=" + state_text);
            }
            auto read = co_await ask("{ githubConnect { phase failure appSlug } }");
            const json::value& v = read.json.at("data").at("githubConnect");
            EXPECT_EQ(v.at("phase"), c.phase) << c.name;
            EXPECT_EQ(v.at("failure").is_null() ? std::string()
                                                : std::string(v.at("failure").as_string()),
                      c.failure)
                << c.name;
            EXPECT_EQ(v.at("appSlug").is_string(), c.app_kept) << c.name;
            // Frees the slot for the next case. The result is ignored because some cases have
            // already ended in failure and there only the slot matters.
            attempts().with(
                [&](std::optional<flow::Attempt>& slot) { (void)slot->cancel(hub.clock().now()); });
        }

        // Cancelled while GitHub is still making the App: the App is audited
        // all the same, the attempt stays cancelled and learns which App it was.
        scenario(R"(,"conversion_hold":"convert")");
        // Counted by the event's message, because the record has to be written even though the
        // attempt itself has been given up.
        const std::string made =
            "SELECT count(*) FROM events.event_log WHERE message = 'A GitHub "
            "App was made for Pelko.'";
        const std::string audited = sql(made);
        const int before = asked("POST", "/app-manifests/");
        const auto id = exchanging(attempts(), hub.clock().now());
        auto state = flow::binding::Minted::state("b", flow::binding::Purpose::Installation);
        flow::steps::Starter starter{fleet::events::Operator::hub(), {}};
        auto converting =
            runtime::spawn(executor, flow::exchange::exchanged(s, "good", std::move(state), id,
                                                               std::move(starter), attempts()));
        auto sent = [&] { return asked("POST", "/app-manifests/") > before; };
        const bool posted = co_await until(sent);
        // The cancel must fall between the request and its reply. Without this wait it could come
        // before the POST, and no App would be made at all. gtest's own ASSERT uses a plain
        // return, which a coroutine cannot contain, hence the separate macro.
        PELKO_CO_ASSERT(posted);
        auto cancel = co_await ask(fmt::format(
            R"(mutation {{ cancelGithubConnect(id: "{}") {{ phase }} }})", id.to_string()));
        EXPECT_EQ(cancel.json.at("data").at("cancelGithubConnect").at("phase"), "CANCELLED");
        github->release("convert");
        auto created = co_await runtime::timeout(std::chrono::seconds(30), converting.join());
        // The result is layered: the outer value says that the task ended in time, the next that
        // it ended normally, and the innermost is the exchange's own answer. That one is empty,
        // because a cancelled attempt has no install page to go to.
        PELKO_CO_ASSERT(created.has_value() && created->has_value());
        EXPECT_FALSE((*created)->has_value());
        auto read = co_await ask("{ githubConnect { phase appSlug } }");
        EXPECT_EQ(json::serialize(read.json.at("data")),
                  R"({"githubConnect":{"phase":"CANCELLED","appSlug":"pelko-x"}})");
        // Exactly one more: the App was made once, and the cancel neither hides the record nor
        // doubles it.
        EXPECT_EQ(std::stoi(sql(made)), std::stoi(audited) + 1);
    });
}

TEST_F(GithubConnectFlow, FinishesOnlyWithAKeyGithubTakesAndKeepsAKnownAccountsId) {
    hub.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto s = Scheduling::make(executor, hub.pool(), hub.bus(), hub.shared_clock(), hub.vault(),
                                  *hub.sources);
        // Brings a new attempt to its App made with this test's key.
        auto app_made = [&]() -> flow::AttemptId {
            const auto id = exchanging(attempts(), hub.clock().now());
            auto st = flow::binding::Minted::state("b", flow::binding::Purpose::Installation);
            attempts().with([&](std::optional<flow::Attempt>& slot) {
                flow::shown::App app{12, "pelko-x", 5, true, "acme"};
                EXPECT_TRUE(slot->created(app, flow::Key(std::string_view(pem)), st.hash()));
            });
            return id;
        };
        struct Case {
            const char* name;
            std::string mint;  // the scenario's mint answers
            const char* phase;
            const char* failure;
        };
        // The mint answers decide how the finish ends. A 401 or 404 means GitHub does not take the
        // key, which is final. A 503 says nothing about the key, so the attempt stays at
        // APP_CREATED and can be finished later.
        const std::vector<Case> cases{
            {"401", R"(,"mint":[{"status":401}])", "FAILED", "KEY_REFUSED"},
            {"404", R"(,"mint":[{"status":404}])", "FAILED", "KEY_REFUSED"},
            {"503", R"(,"mint":[{"status":503}])", "APP_CREATED", ""},
        };
        for (const Case& c : cases) {
            scenario(c.mint);
            const auto id = app_made();
            auto outcome = co_await flow::finish::store(s, attempts(), id, 7);
            // A refused key is still an outcome. The result is empty only when the finish did not
            // begin its turn, as checked further down with an attempt that has already connected.
            EXPECT_TRUE(outcome.has_value()) << c.name;
            auto shown = attempts().current(hub.clock().now());
            auto read = co_await ask("{ githubConnect { phase failure } }");
            const json::value& v = read.json.at("data").at("githubConnect");
            EXPECT_EQ(v.at("phase"), c.phase) << c.name;
            EXPECT_EQ(v.at("failure").is_null() ? std::string()
                                                : std::string(v.at("failure").as_string()),
                      c.failure)
                << c.name;
            // The key is tried before anything is stored, so a failed or postponed finish leaves
            // no account behind.
            EXPECT_EQ(sql("SELECT count(*) FROM sources.accounts"), "0") << c.name;
            attempts().with(
                [&](std::optional<flow::Attempt>& slot) { (void)slot->cancel(hub.clock().now()); });
        }

        // Stored: then the same installation again keeps the account's id.
        scenario();
        // The default scenario is back, so the mint succeeds. The account's id is remembered to
        // compare it with the second connection.
        const auto first = app_made();
        auto stored = co_await flow::finish::store(s, attempts(), first, 7);
        PELKO_CO_ASSERT(stored.has_value());
        PELKO_CO_ASSERT(std::holds_alternative<flow::steps::Stored>(*stored));
        const auto account = std::get<flow::steps::Stored>(*stored).account;
        // A finish that begins no turn (the attempt connected) does nothing.
        EXPECT_FALSE((co_await flow::finish::store(s, attempts(), first, 7)).has_value());
        // Puts the account into a failing state by hand, so that the second connection has
        // something to clear: it must reset the count and the last error.
        hub.database().run_sql(Login::Owner,
                               "UPDATE sources.accounts SET failure_count = 3, last_error_kind = "
                               "'auth', last_error = 'x'");
        const auto second = app_made();
        auto again = co_await flow::finish::store(s, attempts(), second, 7);
        PELKO_CO_ASSERT(again.has_value());
        EXPECT_EQ(std::get<flow::steps::Stored>(*again).account, account);
        // Grouped by both fields, one account gives one row. "1 0 true" means a single account
        // with no failures and no error text, so the second connection updated the row and did not
        // add another.
        EXPECT_EQ(sql("SELECT count(*) || ' ' || failure_count || ' ' || (last_error IS NULL) FROM "
                      "sources.accounts GROUP BY failure_count, last_error"),
                  "1 0 true");
        EXPECT_EQ(sql("SELECT string_agg(message, ' | ' ORDER BY id) FROM events.event_log WHERE "
                      "message LIKE 'Source account%'"),
                  "Source account acme connected. | Source account acme given a new key.");
    });
}

TEST_F(GithubConnectFlow, TheWatchFindsTheInstallationAndStopsWithItsAttempt) {
    hub.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto s = Scheduling::make(executor, hub.pool(), hub.bus(), hub.shared_clock(), hub.vault(),
                                  *hub.sources);
        // Only the third entry is of this App, on its owner and not suspended.
        scenario(
            R"(,"app_installations":[{"id":6,"app_id":12,"account":{"id":9}},{"id":8,"app_id":12,"account":{"id":5},"suspended_at":"2026-01-01T00:00:00Z"},{"id":7,"app_id":12,"account":{"id":5}}])");
        // The attempt is still in its exchange when the watch starts, with no App to ask about.
        // The watch has to bear with that and begin asking once created() below has given it the
        // App and its key.
        const auto id = exchanging(attempts(), hub.clock().now());
        auto watching = runtime::spawn(executor, flow::installation::watch(s, attempts(), id));
        auto st = flow::binding::Minted::state("b", flow::binding::Purpose::Installation);
        attempts().with([&](std::optional<flow::Attempt>& slot) {
            flow::shown::App app{12, "pelko-x", 5, true, "acme"};
            EXPECT_TRUE(slot->created(app, flow::Key(std::string_view(pem)), st.hash()));
        });
        // The time limit turns a watch that never ends into a failed test and not a hanging one.
        auto ended = co_await runtime::timeout(std::chrono::seconds(30), watching.join());
        PELKO_CO_ASSERT(ended.has_value());
        // Installation 6 sits on account 9 and not on owner 5, and 8 is suspended, so "12/7"
        // proves that both were passed over even though they come first in the list.
        EXPECT_EQ(sql("SELECT instance_key FROM sources.accounts"), "12/7");
        EXPECT_EQ(co_await phase(), "CONNECTED");

        // Cancelled, the watch stops at its next pass without asking GitHub.
        const int before = asked("GET", "/app/installations");
        // The first watch has ended by now, so nothing else can raise the count of listings while
        // this second attempt is started and cancelled.
        const auto next = exchanging(attempts(), hub.clock().now());
        auto second = runtime::spawn(executor, flow::installation::watch(s, attempts(), next));
        attempts().with(
            [&](std::optional<flow::Attempt>& slot) { (void)slot->cancel(hub.clock().now()); });
        attempts().wake();
        auto stopped = co_await runtime::timeout(std::chrono::seconds(30), second.join());
        PELKO_CO_ASSERT(stopped.has_value());
        EXPECT_EQ(asked("GET", "/app/installations"), before);
    });
}

TEST_F(GithubConnectFlow, ReadsOnlyTheFirstHundredInstallationsAndTellsUnreachableFromRefused) {
    // 99 or 100 installations of this App on other accounts come first.
    auto others = [](int n) {
        // Each entry ends with a comma so that ours can follow directly. The ids start at 9000 to
        // stay clear of 7, and account 9 is not the App's owner, so none of them matches.
        std::string list;
        for (int i = 0; i < n; ++i) {
            list += fmt::format(R"({{"id":{},"app_id":12,"account":{{"id":9}}}},)", 9000 + i);
        }
        return list;
    };
    const std::string ours = R"({"id":7,"app_id":12,"account":{"id":5}})";
    using flow::installation::Asked;
    struct Case {
        const char* name;
        std::string extra;
        Asked asked;
    };
    // 99 others put ours in the 100th place, the last that is read; 100 others push it to the
    // 101st, which gives NotFound. The statuses separate trouble that may pass (503, a rate limit)
    // from a refusal (401, 403), and a 404 counts as no installation yet.
    const std::vector<Case> cases{
        {"ours 100th", R"(,"app_installations":[)" + others(99) + ours + "]", Asked::Found},
        {"ours 101st", R"(,"app_installations":[)" + others(100) + ours + "]", Asked::NotFound},
        {"503", R"(,"installations_status":503)", Asked::Unreachable},
        {"a rate-limited 403", R"(,"installations_status":403,"rate_limit":{"remaining":0})",
         Asked::Unreachable},
        {"a 403", R"(,"installations_status":403)", Asked::Unusable},
        {"401", R"(,"installations_status":401)", Asked::Unusable},
        {"404", R"(,"installations_status":404)", Asked::NotFound},
    };
    hub.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto s = Scheduling::make(executor, hub.pool(), hub.bus(), hub.shared_clock(), hub.vault(),
                                  *hub.sources);
        for (const Case& c : cases) {
            scenario(c.extra);
            // Built anew for each case, since find() takes it over by move, key included.
            flow::steps::Waiting waiting{flow::shown::App{12, "pelko-x", 5, true, "acme"},
                                         flow::Key(std::string_view(pem))};
            auto answer = co_await flow::installation::find(s, std::move(waiting));
            EXPECT_EQ(answer.asked, c.asked) << c.name;
            if (c.asked == Asked::Found) {
                EXPECT_EQ(answer.installation, 7u) << c.name;
            }
        }
        const auto requests = github->requests();
        PELKO_CO_ASSERT(!requests.empty());
        EXPECT_EQ(requests.back().at("path"), "/app/installations");
        // The last case was a listing, so the last request shows its form. The query is compared
        // whole: one hundred per page, and no page number.
        EXPECT_EQ(requests.back().at("query"), "per_page=100");
    });
}

TEST_F(GithubConnectFlow, TheWatchSlowsWhileGithubIsUnreachableAndNoWakeUpAsksSooner) {
    // Waits of 60 s doubling, far longer than the test: only wake-ups make
    // the watch ask, and only once its clock says the wait has passed. The
    // clock stays within the App tokens' ten minutes of the stand-in's own.
    const auto start = std::chrono::system_clock::now() - std::chrono::seconds(420);
    // The steps below add up to 0 + 60 + 60 + 120 + 120 + 60 = 420 s, so the watch's clock starts
    // 420 s behind and catches up with real time at the last ask. The App tokens it signs are thus
    // never further off than at the start.
    auto watch_clock = std::make_shared<CountingClock>(start);
    hub.clock().set(start);
    // GitHub unreachable twice (a 503, a rate-limited 403), then answering
    // with an installation on another account only.
    scenario(
        R"(,"app_installations":[{"id":7,"app_id":12,"account":{"id":9}}],"installations_status":[503,403,200,200],"rate_limit":{"remaining":0})");
    // Replaced before the attempt is made, because attempts() returns whatever the sources hold at
    // that moment. The fixture's 50 ms would let the watch ask on its own.
    hub.sources->attempts = flow::Attempts::make(std::chrono::seconds(60), std::chrono::seconds(2));
    hub.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Only this scheduling gets the counting clock; the hub keeps its own, which stands still
        // at the start time. That keeps the API's reads out of the count.
        auto s = Scheduling::make(executor, hub.pool(), hub.bus(), watch_clock, hub.vault(),
                                  *hub.sources);
        const auto id = exchanging(attempts(), start);
        auto st = flow::binding::Minted::state("b", flow::binding::Purpose::Installation);
        // The App is reported before the watch starts, so its very first pass can already ask and
        // the first step below may expect a request.
        attempts().with([&](std::optional<flow::Attempt>& slot) {
            flow::shown::App app{12, "pelko-x", 5, true, "acme"};
            EXPECT_TRUE(slot->created(app, flow::Key(std::string_view(pem)), st.hash()));
        });
        auto watching = runtime::spawn(executor, flow::installation::watch(s, attempts(), id));
        auto asks = [&] { return asked("GET", "/app/installations"); };
        // Each step: seconds on, then a wake-up, and whether it may ask.
        const std::pair<int, bool> steps[] = {
            {0, true},     // the first ask: 503, the next wait 120 s
            {60, false},   //
            {60, true},    // 120 s after it: a limited 403, the next wait 240 s
            {120, false},  //
            {120, true},   // 240 s after it: 200, back to 60 s
            {60, true},    // 60 s after it
        };
        // Traced from the start: at 0 s a 503 sets the wait to 120 s, so 60 s is too early and 120
        // s asks. The limited 403 doubles it to 240 s, so 240 s is too early and 360 s asks. The
        // 200 brings back 60 s, so 420 s asks: four asks for the four statuses in the scenario.
        int expected = 0;
        for (auto [by, may_ask] : steps) {
            watch_clock->advance(std::chrono::seconds(by));
            // Both counts are taken before the wake-up. Taken after it, they could already include
            // the watch's reaction, and the waits below would run out.
            const int reads = watch_clock->reads();
            const int before = asks();
            attempts().wake();
            auto weighed = [&] { return watch_clock->reads() > reads; };
            // A new read of the clock shows that the watch took the wake-up into account. Without
            // this, a step that may not ask would pass merely because the watch had not run yet.
            EXPECT_TRUE(co_await until(weighed)) << by;
            if (may_ask) {
                // One that may not ask would show in the count at the end.
                auto asked_once = [&] { return asks() > before; };
                EXPECT_TRUE(co_await until(asked_once)) << by;
                ++expected;
            }
        }
        // Cancelled, the watch's next pass (a wake-up once the wait is over)
        // ends it without asking.
        attempts().with(
            [&](std::optional<flow::Attempt>& slot) { (void)slot->cancel(watch_clock->now()); });
        // The last answer was a 200, so the wait is 60 s again, and advancing by that much ends
        // it. A wake-up before that time would be weighed and put off, cancelled attempt or not.
        watch_clock->advance(std::chrono::seconds(60));
        attempts().wake();
        auto stopped = co_await runtime::timeout(std::chrono::seconds(30), watching.join());
        PELKO_CO_ASSERT(stopped.has_value());
        // The final count covers the steps that were not to ask as well: one request too many
        // anywhere, the cancelled pass included, makes the total differ.
        EXPECT_EQ(asks(), expected);
    });
}

}  // namespace
}  // namespace hub::engine::sources
