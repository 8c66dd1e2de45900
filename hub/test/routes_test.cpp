#include "routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/access/listen/harness.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/sessions/files/tickets.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/tickets.hpp"
#include "http/call.hpp"
#include "http/test_schema.hpp"
#include "support/graphql_hub.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/memory.hpp"

namespace hub::routes {
namespace {

namespace bh = boost::beast::http;
using http::testing::Call;
using http::testing::call;
using http::testing::header;

// Has an origin and a schema but no database pool; the test that needs token look-ups adds the
// pool itself.
GraphqlRoute schema_route() {
    GraphqlRoute route;
    route.origin = fleet::access::origin::PublicOrigin{"https://hub.example:8443"};
    route.schema = http::testing::test_schema();
    return route;
}

TEST(IsJson, AcceptsOnlyApplicationJson) {
    // The type is compared without regard to case, surrounding blanks or whatever follows the
    // semicolon. The trailing control byte is no blank, so that value is refused.
    const std::pair<const char*, bool> cases[] = {
        {"application/json", true},
        {"application/json;charset=utf-8", true},
        {"Application/JSON; charset=utf-8", true},
        {"  application/json  ; x", true},
        {"application/graphql-response+json", false},
        {"text/plain", false},
        {"", false},
        {"application/json\x01", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        http::RequestHead head;
        head.set(bh::field::content_type, value);
        EXPECT_EQ(is_json(head), expected);
    }
    // A head without the field at all, as opposed to the empty value above.
    EXPECT_FALSE(is_json(http::RequestHead{}));
}

TEST(GraphqlEndpoint, RefusesWhatIsNotOneJsonGraphqlRequest) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
        std::string response;
    };
    const std::pair<std::string, std::string> json_type{"content-type",
                                                        "application/json;charset=utf-8"};
    // The text around the filler is 26 characters long: 24 up to the opening quote of x and 2 to
    // close. The filler makes up the rest, so the body lands exactly on the limit.
    const std::string at_limit =
        "{\"query\":\"{hello}\",\"x\":\"" + std::string(graphql_body_limit - 26, 'x') + "\"}";
    // Guards the count of 26: if the wrapper text changes, this fails before the limit cases can
    // mislead.
    ASSERT_EQ(at_limit.size(), graphql_body_limit);
    // A request that can't be read as one GraphQL request is refused by status with a plain
    // sentence, while an error in the query itself comes back as JSON in a 200. The oversized body
    // is the one at the limit plus a blank, which is still valid JSON, so its size alone gets it
    // refused.
    const Case cases[] = {
        {"executes",
         {json_type},
         R"({"query":"{hello sameOrigin}"})",
         200,
         R"({"data":{"hello":"world","sameOrigin":false}})"},
        {"null members",
         {json_type},
         R"({"query":"{hello}","operationName":null,"variables":null})",
         200,
         R"({"data":{"hello":"world"}})"},
        {"same origin marked",
         {json_type, {"origin", "https://hub.example:8443"}},
         R"({"query":"{sameOrigin}"})",
         200,
         R"({"data":{"sameOrigin":true}})"},
        {"other origin unmarked",
         {json_type, {"origin", "https://evil.example"}},
         R"({"query":"{sameOrigin}"})",
         200,
         R"({"data":{"sameOrigin":false}})"},
        {"errors stay inside a 200",
         {json_type},
         R"({"query":"{nothing}"})",
         200,
         R"({"errors":[{"message":"Cannot query field \"nothing\" on type \"Query\".","locations":[{"line":1,"column":2}]}]})"},
        {"text/plain",
         {{"content-type", "text/plain"}},
         R"({"query":"{hello}"})",
         415,
         "Send one JSON request."},
        {"no content type", {}, R"({"query":"{hello}"})", 415, "Send one JSON request."},
        {"batch",
         {json_type},
         R"([{"query":"{hello}"}])",
         400,
         "The request is not a GraphQL request."},
        {"no query",
         {json_type},
         R"({"variables":{}})",
         400,
         "The request is not a GraphQL request."},
        {"query not a text",
         {json_type},
         R"({"query":5})",
         400,
         "The request is not a GraphQL request."},
        {"variables not an object",
         {json_type},
         R"({"query":"{hello}","variables":[1]})",
         400,
         "The request is not a GraphQL request."},
        {"not json", {json_type}, "query {a}", 400, "The request is not a GraphQL request."},
        {"over the limit", {json_type}, at_limit + " ", 413, "The request body is too large."},
    };
    // One service answers all the cases in turn, so a refused request must leave nothing behind
    // that changes the next answer.
    auto service = routes(schema_route()).service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = call(service, Call{bh::verb::post, "/graphql", c.headers, c.body});
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.response);
    }
    // The limit is inclusive: exactly graphql_body_limit bytes still run.
    auto full = call(service, Call{bh::verb::post, "/graphql", {json_type}, at_limit});
    EXPECT_EQ(full.result_int(), 200);
}

TEST(GraphqlEndpoint, HealthAndSocketRoutes) {
    // An empty route will do, as none of these requests gets as far as running a query.
    auto service = routes(GraphqlRoute{}).service();
    auto ok = call(service, Call{bh::verb::get, "/health"});
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok.body(), "ok");
    // GET is a known method here, meant for the WebSocket upgrade. Without upgrade headers it gets
    // a 405 with an empty body.
    auto no_upgrade = call(service, Call{bh::verb::get, "/graphql"});
    EXPECT_EQ(no_upgrade.result_int(), 405);
    EXPECT_EQ(no_upgrade.body(), "");
    auto wrong_method = call(service, Call{bh::verb::put, "/graphql"});
    EXPECT_EQ(wrong_method.result_int(), 405);
    // The refusal of PUT lists the methods the path does take, GET among them although a plain GET
    // is refused.
    EXPECT_EQ(header(wrong_method, bh::field::allow), "POST, GET, HEAD");
}

TEST(GraphqlEndpoint, PreflightOnlyForTheDesktopOrigins) {
    auto service = routes(GraphqlRoute{}).service();
    // Sends what a browser sends before a cross-origin POST with a JSON body and a token: its
    // origin, the method and the header names it wants to use.
    auto preflight = [&](std::string_view origin) {
        return call(service,
                    Call{bh::verb::options,
                         "/graphql",
                         {{"origin", std::string(origin)},
                          {"access-control-request-method", "POST"},
                          {"access-control-request-headers", "content-type, authorization"}}});
    };
    for (auto origin : {desktop_origin, desktop_http_origin}) {
        auto response = preflight(origin);
        EXPECT_EQ(response.result_int(), 200);
        // The answer repeats the asking origin and not a wildcard, so each desktop origin gets its
        // own value back.
        EXPECT_EQ(header(response, bh::field::access_control_allow_origin), origin);
        // In seconds, so a browser may reuse the answer for ten minutes.
        EXPECT_EQ(header(response, bh::field::access_control_max_age), "600");
    }
    // Even the hub's own public origin gets no permission here: its pages make same-origin
    // requests, which need none.
    auto other = preflight("https://hub.example:8443");
    EXPECT_EQ(header(other, bh::field::access_control_allow_origin), "<absent>");
}

}  // namespace
}  // namespace hub::routes

namespace hub::routes {
namespace {

// One query field, so that the hub's schema has a root to build on whatever
// areas exist.
void hello_component(graphql::SchemaBuilder&, schema::Roots& roots) {
    graphql::Field hello;
    hello.name = "hello";
    hello.type = "String";
    hello.resolve =
        [](const graphql::ResolveContext&) -> std::expected<graphql::Output, graphql::Error> {
        return graphql::Output("world");
    };
    roots.query.push_back(hello);
}

// The whole table against a real database, as serving builds it.
class AllRoutes : public ::testing::Test {
  protected:
    // One request with the status and the complete body expected for it.
    struct Ask {
        bh::verb method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
        std::string response;
    };

    // Builds a new pool and a new route table on every call, so a test can change the database or
    // the configuration between two calls and see the effect. The configuration is taken by value,
    // which leaves the caller's copy free for further changes.
    void check(config::Config config, const std::vector<Ask>& asks) {
        pelko::testing::run_async([&](auto ex) -> http::asio::awaitable<void> {
            // Connects with the runtime login, so the routes work with that role's rights and not
            // the owner's.
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            // The ASSERT macros of googletest contain a plain return, which a coroutine doesn't
            // allow.
            PELKO_CO_ASSERT(pool.has_value());
            schema::Dependencies deps{std::make_shared<const config::Config>(config), *pool};
            fleet::access::layer::Edge edge(*pool, fleet::events::Bus(),
                                            [] { return std::chrono::system_clock::now(); });
            schema::BuildOptions options;
            // The single area supplies the hello field, so the queries below have something to
            // select.
            options.areas = {hello_component};
            auto service = all_routes(std::move(deps), std::move(edge), options).service();
            for (const auto& ask : asks) {
                SCOPED_TRACE(ask.target);
                // A named local, because the service takes the exchange by reference and must find
                // it alive until the awaited answer is there.
                auto exchange = http::testing::exchange_for(
                    http::testing::Call{ask.method, ask.target, ask.headers, ask.body});
                auto response = co_await service(exchange);
                EXPECT_EQ(response.result_int(), ask.status);
                EXPECT_EQ(response.body().bytes(), ask.response);
            }
        });
    }

    test_support::MigratedDatabase db_;
};

TEST_F(AllRoutes, WithoutWebRootOrLinkSocket) {
    config::Config config;
    // Neither link_socket nor web_root is set, so this is the table without pages and without the
    // link's host rules.
    config.public_origin = "https://hub.example:8443";
    // No permitted network: only the health answer reaches anybody.
    check(config, {
                      {bh::verb::get, "/health", {{"host", "hub.example"}}, "", 200, "ok"},
                      {bh::verb::post,
                       "/graphql",
                       {{"content-type", "application/json"}},
                       R"({"query":"{__typename}"})",
                       403,
                       R"({"data":null,"errors":[{"message":"This address is not in a )"
                       R"(permitted network.","extensions":{"code":"FORBIDDEN"}}]})"},
                  });
    // Permits the loopback range. The same kind of GraphQL request then passes the gate and is
    // stopped at sign-in instead: the 403 with FORBIDDEN turns into a 200 with UNAUTHENTICATED.
    db_.run_sql(test_support::Login::Owner,
                "insert into access.permitted_networks values "
                "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    // Without a web root there is no page to serve, hence the 404 for "/".
    check(config, {
                      {bh::verb::get, "/", {}, "", 404, ""},
                      {bh::verb::post,
                       "/graphql",
                       {{"content-type", "application/json"}},
                       R"({"query":"{__typename hello}"})",
                       200,
                       R"({"errors":[{"message":"Sign in to continue.",)"
                       R"("extensions":{"code":"UNAUTHENTICATED"}}]})"},
                  });
}

TEST_F(AllRoutes, BehindALinkSocketOnlyLoopbackNamesPass) {
    // A writable array, because mkdtemp fills in the X characters.
    char pattern[] = "/tmp/pelko-routes-XXXXXX";
    std::filesystem::path root = mkdtemp(pattern);
    // /devices/42 is no file under the root, so getting this text back shows that unknown paths
    // fall back to the index page.
    std::ofstream(root / "index.html") << "<html>page</html>";
    db_.run_sql(test_support::Login::Owner,
                "insert into access.permitted_networks values "
                "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    config::Config config;
    config.public_origin = "http://127.0.0.1:8443";
    // Setting a link socket is what turns on the strict host check; no request here goes through
    // the socket.
    config.link_socket = root / "link.sock";
    config.web_root = root;
    // With a link socket, even the health answer depends on the Host header. localhost passes
    // without a port, and a foreign Origin is refused although the Host is a loopback name: both
    // headers have to pass.
    check(config,
          {
              {bh::verb::get, "/health", {{"host", "evil.example"}}, "", 403, ""},
              {bh::verb::get, "/health", {{"host", "127.0.0.1:8443"}}, "", 200, "ok"},
              {bh::verb::get, "/devices/42", {{"host", "localhost"}}, "", 200, "<html>page</html>"},
              {bh::verb::get,
               "/devices/42",
               {{"host", "localhost"}, {"origin", "https://evil.example"}},
               "",
               403,
               ""},
          });
    std::filesystem::remove_all(root);
}

// A browser sends its page's origin with module scripts and the sign-in:
// the hub's own loopback origin passes with the desktop's, and nothing else
// that a page could be loaded from does.
TEST_F(AllRoutes, BehindALinkSocketTheHubsOwnLoopbackPagesPass) {
    char pattern[] = "/tmp/pelko-routes-XXXXXX";
    std::filesystem::path root = mkdtemp(pattern);
    std::ofstream(root / "index.html") << "<html>page</html>";
    // An output stream doesn't create directories, so the path has to exist before the script is
    // written.
    std::filesystem::create_directories(root / "_app/immutable/entry");
    std::ofstream(root / "_app/immutable/entry/start.js") << "export {};";
    db_.run_sql(test_support::Login::Owner,
                "insert into access.permitted_networks values "
                "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    config::Config config;
    // The same address and port as in the public origin below. The two must agree for the hub's
    // own pages to count as its own.
    config.listen = {boost::asio::ip::make_address("127.0.0.1"), 8443};
    config.public_origin = "http://127.0.0.1:8443";
    config.link_socket = root / "link.sock";
    config.web_root = root;
    const char* script = "/_app/immutable/entry/start.js";
    // Needs a signed-in caller, so the sign-in error shows that the request got past the host and
    // origin checks.
    const std::string query = R"({"query":"{__typename hello}"})";
    const std::string unsigned_in =
        R"({"errors":[{"message":"Sign in to continue.","extensions":{"code":"UNAUTHENTICATED"}}]})";
    const std::pair<std::string, std::string> host{"host", "127.0.0.1:8443"};
    const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
    const auto from = [](const char* origin) {
        return std::pair<std::string, std::string>{"origin", origin};
    };
    check(config,
          {
              {bh::verb::get, script, {host, from("http://127.0.0.1:8443")}, "", 200, "export {};"},
              {bh::verb::post,
               "/graphql",
               {host, from("http://127.0.0.1:8443"), json_type},
               query,
               200,
               unsigned_in},
              {bh::verb::get, script, {host, from("tauri://localhost")}, "", 200, "export {};"},
              {bh::verb::get, script, {host, from("http://127.0.0.1:8444")}, "", 403, ""},
              {bh::verb::get, script, {host, from("http://localhost:8443")}, "", 403, ""},
              {bh::verb::get, script, {host, from("http://[::1]:8443")}, "", 403, ""},
              {bh::verb::get, script, {host, from("null")}, "", 403, ""},
              {bh::verb::post,
               "/graphql",
               {{"host", "rebind.attacker.example:8443"}, from("http://127.0.0.1:8443"), json_type},
               query,
               403,
               ""},
          });
    // A public origin elsewhere is no page of this listener's.
    config.public_origin = "https://hub.example";
    // With the public origin on another host, neither that origin nor the loopback one is accepted
    // any more. The script still goes out to a request without an Origin, so the refusals are due
    // to that header.
    check(config, {
                      {bh::verb::get, script, {host, from("https://hub.example")}, "", 403, ""},
                      {bh::verb::get, script, {host, from("http://127.0.0.1:8443")}, "", 403, ""},
                      {bh::verb::get, script, {host}, "", 200, "export {};"},
                  });
    std::filesystem::remove_all(root);
}

TEST_F(AllRoutes, OnALoopbackListenerOtherNamesGetOnlyTheBrowserClient) {
    char pattern[] = "/tmp/pelko-routes-XXXXXX";
    std::filesystem::path root = mkdtemp(pattern);
    std::ofstream(root / "index.html") << "<html>page</html>";
    db_.run_sql(test_support::Login::Owner,
                "insert into access.permitted_networks values "
                "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    // No link socket this time: the loopback listening address alone brings in the host check.
    config::Config config;
    config.listen = {boost::asio::ip::make_address("127.0.0.1"), 8443};
    config.public_origin = "https://hub.example";
    config.web_root = root;
    const std::string query = R"({"query":"{__typename hello}"})";
    const std::string unsigned_in =
        R"({"errors":[{"message":"Sign in to continue.","extensions":{"code":"UNAUTHENTICATED"}}]})";
    const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
    // A name that is neither the listener's own nor the public one, though the request reaches the
    // same listener.
    const std::pair<std::string, std::string> foreign{"host", "rebind.attacker.example:8443"};
    // The foreign name gets the index page, while GraphQL and the metrics answer it with an empty
    // 403. The listener's address with its port and the public name without one both get as far as
    // the sign-in error.
    check(config, {
                      // The page can tell its visitor where the hub is; nothing else answers.
                      {bh::verb::get, "/devices/42", {foreign}, "", 200, "<html>page</html>"},
                      {bh::verb::post, "/graphql", {foreign, json_type}, query, 403, ""},
                      {bh::verb::get, "/metrics", {foreign}, "", 403, ""},
                      {bh::verb::post,
                       "/graphql",
                       {{"host", "127.0.0.1:8443"}, json_type},
                       query,
                       200,
                       unsigned_in},
                      {bh::verb::post,
                       "/graphql",
                       {{"host", "hub.example"}, json_type},
                       query,
                       200,
                       unsigned_in},
                  });
    // check returns after its last request, so no route is reading from the directory any more.
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace hub::routes

namespace hub::routes {
namespace {

// On a loopback listener without a link socket, a page that points a name of
// its own at the hub (DNS rebinding) gets the gate's 403 before sign-in: it
// cannot spend the throttle that every local caller shares.
// What needs no wait is answered within the router's call (no task): a
// signed-out request, the refusals of its body; a presented token waits
// for its look-up. Either way the answer is the one the task form gives.
class GraphqlRouteOnADatabase : public ::testing::Test {
  protected:
    test_support::MigratedDatabase db_;
};

TEST_F(GraphqlRouteOnADatabase, AnswersAtOnceWhatWaitsForNoTokenLookUp) {
    pelko::testing::run_async([&](auto ex) -> http::asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto route = schema_route();
        // With a pool the route can look tokens up. That look-up is what separates the cases that
        // wait from those that don't.
        route.pool = *pool;
        auto service = routes(std::move(route)).service();
        const std::pair<std::string, std::string> json{"content-type", "application/json"};
        struct Case {
            const char* name;
            std::vector<std::pair<std::string, std::string>> headers;
            std::string body;
            // Whether the reply must be ready as soon as the router's call returns.
            bool at_once;
            unsigned status;
        };
        // What counts is whether there is a token to look up. An unknown cookie and a bearer token
        // both wait, even though neither is valid. "Basic x" is refused for its form alone and so
        // is ready at once. The refusals of the body, 415, 400 and 413, don't wait either.
        const Case cases[] = {
            {"signed out", {json}, R"({"query":"{__typename hello}"})", true, 200},
            {"signed out, same origin",
             {json, {"origin", "https://hub.example:8443"}},
             R"({"query":"{sameOrigin caller}"})",
             true,
             200},
            {"an unknown session cookie, same origin",
             {json, {"origin", "https://hub.example:8443"}, {"cookie", "__Host-pelko=x"}},
             R"({"query":"{__typename}"})",
             false,
             200},
            {"a bearer token",
             {json, {"authorization", "Bearer x"}},
             R"({"query":"{__typename}"})",
             false,
             200},
            {"a broken Authorization header",
             {json, {"authorization", "Basic x"}},
             R"({"query":"{__typename}"})",
             true,
             200},
            {"no JSON", {{"content-type", "text/plain"}}, R"({"query":"{__typename}"})", true, 415},
            {"no request", {json}, R"({"q":"{__typename}"})", true, 400},
            {"too large", {json}, std::string(graphql_body_limit + 1, ' '), true, 413},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const http::testing::Call ask{bh::verb::post, "/graphql", c.headers, c.body};
            auto exchange = http::testing::exchange_for(ask);
            // The body has to be there already: otherwise the reply would wait for its bytes, and
            // ready() would say nothing about the token look-up.
            http::testing::give_body_at_once(exchange, c.body);
            auto reply = service.reply(exchange);
            // Asked before either branch takes the answer out of the reply.
            EXPECT_EQ(reply.ready(), c.at_once);
            http::Response answer;
            if (reply.ready()) {
                answer = std::move(reply.response());
            } else {
                // A reply that isn't ready holds a task instead of a response. It is moved into a
                // local first and then awaited.
                auto task = std::move(reply).task();
                answer = co_await std::move(task);
            }
            // The first exchange has been used up, so the same request is built again for the task
            // form.
            auto read = http::testing::exchange_for(ask);
            auto as_task = co_await service(read);
            EXPECT_EQ(answer.result_int(), c.status);
            EXPECT_EQ(answer.result_int(), as_task.result_int());
            EXPECT_EQ(answer.body(), as_task.body());
            std::vector<std::string> names;
            std::vector<std::string> task_names;
            // Compares the names of the header fields and their order, not their values.
            for (const auto& field : answer) {
                names.emplace_back(field.name_string());
            }
            for (const auto& field : as_task) {
                task_names.emplace_back(field.name_string());
            }
            EXPECT_EQ(names, task_names);
        }
    });
}

// Sends a wrong sign-in under several Host values and counts the recorded attempts, to show that a
// refused name never reaches the sign-in code.
TEST(ListenerNames, ALoopbackListenerServesOnlyItsOwnNames) {
    test_support::GraphqlHub hub;
    // Asks for the complete route table, because the host check is not part of the bare GraphQL
    // route.
    hub.whole_table = true;
    hub.config.listen = {boost::asio::ip::make_address("127.0.0.1"), 8443};
    hub.config.public_origin = "https://hub.example";
    hub.database().run_sql(test_support::Login::Owner,
                           "insert into access.permitted_networks values "
                           "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    hub.run([&]() -> http::asio::awaitable<void> {
        struct Case {
            std::optional<std::string> host;
            bool served;
        };
        // localhost with port 8444 shows that the port counts as well as the name, and the empty
        // entry sends no Host at all. The public name passes without a port.
        const Case cases[] = {
            {"rebind.attacker.example:8443", false},
            {"localhost:8444", false},
            {std::nullopt, false},
            {"127.0.0.1:8443", true},
            {"localhost:8443", true},
            {"hub.example", true},
        };
        // Counts the served cases. After the three refused ones the table must still be empty, and
        // the next three raise it to 1, 2 and 3.
        int attempts = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host.value_or("no Host"));
            test_support::Headers headers;
            if (c.host) {
                headers.more.emplace_back("host", *c.host);
            }
            // No operator was added to this hub, so the sign-in can't succeed, whatever the
            // password.
            boost::json::object variables{
                {"input", {{"username", "mallory"}, {"password", "not a password"}}}};
            std::string query = "mutation($input: LoginInput!) { login(input: $input) { token } }";
            auto answer =
                co_await hub.post(std::move(query), std::move(variables), std::move(headers));
            attempts += c.served ? 1 : 0;
            // A wrong password is a GraphQL error inside a 200, so a 403 can come from the host
            // check alone.
            EXPECT_EQ(answer.status, c.served ? 200u : 403u);
            if (c.served) {
                EXPECT_NE(answer.body.find("The username or password is wrong."), std::string::npos)
                    << answer.body;
            } else {
                EXPECT_EQ(answer.body, "");
            }
            // Checked after each case and not once at the end, so a stray attempt is pinned to the
            // name that caused it.
            EXPECT_EQ(hub.database().query_text(test_support::Login::Owner,
                                                "select count(*) from access.login_attempts"),
                      std::to_string(attempts));
        }
        // The liveness answer stays open to all, as at the gate: the health
        // probe names 127.0.0.1 whatever the listening address.
        http::testing::Call health{bh::verb::get, "/health", {{"host", "127.0.0.1"}}, ""};
        auto alive = co_await hub.call(std::move(health));
        EXPECT_EQ(alive.status, 200u);
        EXPECT_EQ(alive.body, "ok");
    });
}

// The session relays and the files sessions take a WebSocket upgrade only
// from the hub's own pages and the desktop web view: a page elsewhere that
// got hold of a valid ticket is answered 403 before the ticket is redeemed.
TEST(SessionRelays, RefuseAnUpgradeFromAForeignOrigin) {
    using namespace std::chrono_literals;
    namespace sessions = fleet::sessions;
    // The hub object also gives access to the ticket stores and the clock, which lets the test
    // issue tickets and look at them afterwards.
    test_support::GraphqlHub hub;
    hub.whole_table = true;
    hub.config.public_origin = "https://hub.example";
    hub.database().run_sql(test_support::Login::Owner,
                           "insert into access.permitted_networks values "
                           "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    hub.run([&]() -> http::asio::awaitable<void> {
        struct Case {
            // A list, because a request can carry the header more than once or not at all.
            std::vector<std::string> origins;
            bool refused;
        };
        // The comparison is exact: a trailing dot or an upper-case scheme already makes another
        // origin. Two headers are refused even when the first is right. No Origin at all passes,
        // as that is what a client other than a browser sends.
        const std::vector<Case> cases = {
            {{"https://evil.example"}, true},
            {{"https://hub.example."}, true},
            {{"HTTPS://hub.example"}, true},
            {{"https://hub.example", "https://evil.example"}, true},
            {{"null"}, true},
            {{}, false},
            {{"https://hub.example"}, false},
            {{std::string(desktop_origin)}, false},
            {{std::string(desktop_http_origin)}, false},
        };
        struct Path {
            std::string path;
            std::string subprotocol;
        };
        // Each path comes with the subprotocol its route speaks, so that a refusal can't be blamed
        // on the handshake.
        const Path paths[] = {
            {"/tunnel", "guacamole"}, {"/terminal", "pelko-terminal"}, {"/files", "pelko-files"}};
        // The tickets are issued for this address, and the files ticket is redeemed from the same
        // one below.
        const auto client = boost::asio::ip::make_address("127.0.0.1");
        for (const auto& [path, subprotocol] : paths) {
            for (const auto& c : cases) {
                SCOPED_TRACE(path + " " + (c.origins.empty() ? "no Origin" : c.origins.front()));
                // A new session and a new token for each case, so a ticket left over from a
                // refused case can't be mistaken for this one's.
                const auto session = ids::SessionId::make();
                auto token = sessions::tickets::random_token();
                PELKO_CO_ASSERT(token.has_value());
                // Fetched for all paths, although used for /files alone, because both the issuing
                // and the later redeeming need it.
                auto files = hub.live().files_tickets<sessions::files::tickets::Tickets>();
                if (path == "/files") {
                    // Files tickets have a store of their own. Like the others, this ticket is
                    // stored under the token's hash, while the request carries the text.
                    PELKO_CO_ASSERT(files->issue(
                        token->hash(),
                        {{}, session, ids::DeviceId::make(), hub.clock().now() + 30s, client},
                        hub.clock().now()));
                } else {
                    // The other two paths share the live sessions' store and differ in protocol:
                    // VNC for /tunnel and SSH for /terminal.
                    sessions::live::PendingTicket pending;
                    pending.session = session;
                    pending.protocol =
                        path == "/tunnel" ? sessions::Protocol::Vnc : sessions::Protocol::Ssh;
                    pending.client_addr = client;
                    // Taken from the hub's clock, which is the one the expiry has to be measured
                    // by; 30 seconds is ample for one request.
                    pending.expires_at = hub.clock().now() + 30s;
                    PELKO_CO_ASSERT(hub.live().issue(token->hash(), pending));
                }
                // A complete WebSocket handshake with a valid ticket. The origin added below is
                // then the one thing that can get it refused.
                http::testing::Call upgrade{bh::verb::get,
                                            path + "?token=" + std::string(token->text()),
                                            {{"host", "127.0.0.1"},
                                             {"connection", "Upgrade"},
                                             {"upgrade", "websocket"},
                                             {"sec-websocket-version", "13"},
                                             {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                             {"sec-websocket-protocol", subprotocol}},
                                            ""};
                // Appended one by one, so two origins become two header lines and not a single
                // joined value.
                for (const auto& o : c.origins) {
                    upgrade.headers.emplace_back("origin", o);
                }
                auto answer = co_await hub.call(std::move(upgrade));
                // A ticket still waiting was never looked at.
                const bool unredeemed =
                    path == "/files"
                        ? files->redeem(token->text(), client, hub.clock().now()).has_value()
                        : hub.live().withdraw(session).has_value();
                if (c.refused) {
                    EXPECT_EQ(answer.status, 403u);
                    EXPECT_EQ(answer.body, "");
                    // The ticket can still be taken after the refusal, so the origin was checked
                    // before the ticket.
                    EXPECT_TRUE(unredeemed);
                } else {
                    // A files ticket of no live session is spent and refused.
                    if (path != "/files") {
                        // Just not a 403: the origin check was passed, and how the upgrade ends
                        // after that is not this test's concern.
                        EXPECT_NE(answer.status, 403u) << answer.body;
                    }
                    // The ticket is gone from its store, which shows that the request got as far
                    // as redeeming it.
                    EXPECT_FALSE(unredeemed);
                }
            }
        }
    });
}

// "/metrics" of the whole table as serving builds it: the page for a bearer
// of scope read or write, a bare 401 for everything else.
TEST(MetricsPage, OpensOnlyForABearerWithTheReadScope) {
    using fleet::access::AccessKind;
    using fleet::access::AccessScope;
    using test_support::TokenRequest;
    test_support::GraphqlHub hub;
    hub.whole_table = true;
    // Has to come before the tokens are issued, as they belong to this operator.
    hub.add_operator();
    hub.database().run_sql(test_support::Login::Owner,
                           "insert into access.permitted_networks values "
                           "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    hub.run([&]() -> http::asio::awaitable<void> {
        // Without arguments this is an ordinary login token; the others name their kind and, where
        // it matters, their scope.
        const auto login = co_await hub.issue();
        const auto reader = co_await hub.issue(TokenRequest(AccessKind::ApiKey, AccessScope::Read));
        const auto writer =
            co_await hub.issue(TokenRequest(AccessKind::ApiKey, AccessScope::Write));
        const auto builder =
            co_await hub.issue(TokenRequest(AccessKind::Builder, AccessScope::Builder));
        const auto browser = co_await hub.issue(TokenRequest(AccessKind::Browser));
        // A lifetime of zero seconds, so the token has run out by the time it is presented.
        const auto expired = co_await hub.issue(
            TokenRequest(AccessKind::Login, AccessScope::Write, std::chrono::seconds(0)));
        struct Case {
            const char* name;
            std::optional<std::string> authorization;
            unsigned status;
        };
        // The refused cases each lack one thing. The bare key is a real token without the form
        // that bearer() gives it, the builder and browser tokens are valid but of the wrong kind,
        // and the last one sends a good login token under another scheme.
        const std::vector<Case> cases = {
            {"login token", login.bearer(), 200},
            {"read key", reader.bearer(), 200},
            {"write key", writer.bearer(), 200},
            {"no token", std::nullopt, 401},
            {"bare key token", "Bearer " + reader.token, 401},
            {"builder token", builder.bearer(), 401},
            {"browser token", browser.bearer(), 401},
            {"expired token", expired.bearer(), 401},
            {"other scheme", "Basic " + login.text, 401},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            http::testing::Call call{bh::verb::get, "/metrics", {{"host", "127.0.0.1"}}, ""};
            // The "no token" case sends no header at all, which is not the same as sending an
            // empty one.
            if (c.authorization) {
                call.headers.emplace_back("authorization", *c.authorization);
            }
            auto answer = co_await hub.call(std::move(call));
            EXPECT_EQ(answer.status, c.status);
            // Compares two booleans, so it also fails when a refused caller is shown the page.
            EXPECT_EQ(answer.body.starts_with("# HELP pelko_check_status "), c.status == 200)
                << answer.body;
            // A bearer let in keeps its connection's slot through the request.
            EXPECT_EQ(answer.signed_in, c.status == 200 ? 1 : 0);
            // A refusal has no content type, which is what makes it a bare 401.
            EXPECT_EQ(answer.header("content-type"),
                      c.status == 200
                          ? std::optional<std::string>("text/plain; version=0.0.4; charset=utf-8")
                          : std::nullopt);
        }
        // Only the page is gated: the rest of the table answers as before.
        http::testing::Call plain{bh::verb::get, "/health", {}, ""};
        // Sent without a token and without a Host header, so neither is needed for this path.
        auto health = co_await hub.call(std::move(plain));
        EXPECT_EQ(health.status, 200u);
        EXPECT_EQ(health.body, "ok");
    });
}

}  // namespace
}  // namespace hub::routes

namespace hub::routes {
namespace {

using pelko::testing::copies_in_memory;
using pelko::testing::masked_marker;
constexpr unsigned char mask = pelko::testing::kMask;

// Any request body may carry a secret; once the hub has answered, none of it
// is left in what it read the request with (the connection's buffer, kept
// while the connection lives, the body text and its parsed JSON).
TEST(GraphqlEndpoint, LeavesNoCopyOfTheBodyOnceAnswered) {
    // The test keeps the marker in masked form and scans for it that way, so the search text is
    // not itself a plain copy in memory.
    const std::string masked = masked_marker(40);
    listen_test::Hub::Options options;
    auto service = routes(schema_route()).service();
    // The lambda holds its own copy of the service, so it doesn't depend on the local one.
    options.router = [service](http::Exchange& exchange) { return service(exchange); };
    listen_test::Hub hub(std::move(options));
    // The hub reports a failed start as text; without a listener the rest would be pointless.
    ASSERT_EQ(hub.error, "");
    listen_test::Client client(hub.endpoint);
    ASSERT_FALSE(client.ec);

    const std::string_view head_of_body = R"({"query":"{hello}","note":")";
    // The two extra bytes are the closing quote and brace. The length has to be exact, or the hub
    // would wait for more or stop short.
    const std::size_t length = head_of_body.size() + masked.size() + 2;
    std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(length) + "\r\n\r\n";
    // Built in place: a reallocation would leave a copy behind.
    request.reserve(request.size() + length);
    request += head_of_body;
    for (char c : masked) {
        // Unmasks one byte at a time straight into the request, so the plain marker exists in no
        // other string.
        request += static_cast<char>(c ^ mask);
    }
    request += "\"}";
    ASSERT_TRUE(client.send(request));
    // The client runs in the same process as the hub, so its own request would be found by the
    // scan. It can be wiped as soon as it is sent.
    fleet::credentials::secret::wipe_buffer(request);
    const auto answer = client.read_response();
    // The ordinary answer shows that the body was really read and parsed. An early refusal would
    // make the scan pass without proving anything.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"data\":{\"hello\":\"world\"}}")) << answer;

    // The connection is still open, its buffer still held.
    EXPECT_EQ(copies_in_memory(masked), 0u);

    // The scan does find a copy where there is one.
    std::string copy;
    // Reserved first for the same reason as the request: growing the string would leave parts of
    // the marker in freed memory.
    copy.reserve(64);
    for (char c : masked) {
        copy += static_cast<char>(c ^ mask);
    }
    // Without this check, a scan that never finds anything would pass the test as well.
    EXPECT_EQ(copies_in_memory(masked), 1u);
    // Later tests in this process scan memory too, so this copy must not stay.
    fleet::credentials::secret::wipe_buffer(copy);
}

}  // namespace
}  // namespace hub::routes

namespace hub::routes {
namespace {

using pelko::testing::copies_in_memory;
using pelko::testing::masked_marker;
namespace asio = boost::asio;

// The one route of the answer tests: the marker's plain text inside a body
// shaped like a sign-in's, at once, chunked, or once the test lets a late
// call go on.
struct SecretAnswers {
    std::string masked = masked_marker(43);
    // Guards held, which the late call sets on the hub's side while the test looks at it from its
    // own thread.
    std::mutex mutex;
    // The late call's timer, once it waits; the call owns it, as it goes
    // with the hub's context.
    std::weak_ptr<asio::steady_timer> held;

    // The late call goes on (on its own executor: the timer is not shared).
    void release() {
        // The weak pointer is turned into an owning one under the lock, and the posting happens
        // after the lock is released.
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex);
            timer = held.lock();
        }
        if (timer) {
            // The posted function owns the timer as well, so the timer can't go away before it is
            // cancelled.
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
    }
    // True once the late call has stored its timer, and false again when the call is gone.
    bool waiting() {
        std::lock_guard lock(mutex);
        return !held.expired();
    }

    http::Response answer() const {
        constexpr std::string_view before = R"({"data":{"login":{"token":")";
        constexpr std::string_view after = R"("}}})";
        // 11 is Beast's way of writing HTTP/1.1.
        http::Response res{bh::status::ok, 11};
        res.set(bh::field::content_type, "application/json");
        // Built in place: a reallocation would leave a copy behind.
        res.body().reserve(before.size() + masked.size() + after.size());
        res.body() += before;
        pelko::testing::append_unmasked(res.body(), masked);
        res.body() += after;
        // Set while the body is complete: the HEAD answer empties the text later and keeps this
        // length.
        res.content_length(res.body().size());
        return res;
    }

    // Answers at once, as most routes do (the serving loop then keeps the
    // call for the next request), except the late one.
    http::Respond router() {
        // A finished response makes a reply that is ready at once, while the awaitable from late()
        // makes one that has to be waited for. The lambda holds a plain pointer to this object,
        // which must therefore outlive the hub.
        return [this](http::Exchange& ex) -> http::Reply {
            const std::string_view target = ex.head.target();
            if (target == "/late") {
                return late();
            }
            auto res = answer();
            if (target == "/chunked") {
                // Switching to chunked drops the length that answer() set, as the two framings
                // exclude each other.
                res.chunked(true);
            } else if (ex.head.method() == bh::verb::head) {
                // As the router answers HEAD: the length kept, the text
                // emptied.
                res.body().clear();
            }
            return res;
        };
    }

    asio::awaitable<http::Response> late() {
        // Built before the wait, so the secret already sits in the suspended call while the
        // serving loop gives up on it.
        auto res = answer();
        // A deadline that never comes: the wait ends by the cancel in release() or with the hub's
        // context.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
            // The block ends before the wait, so the lock isn't held across a suspension, where
            // release() would need it.
            std::lock_guard lock(mutex);
            held = timer;
        }
        // Work that goes on past its answer's limit, deaf to the serving
        // loop giving up on it.
        co_await timer->async_wait(asio::bind_cancellation_slot(
            asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        // as_tuple hands the cancelled wait back as a value and not an exception, so the call
        // still gets here and its response is destroyed in the normal way.
        co_return res;
    }
};

// What the client read, into room reserved once so that it leaves no copy
// of its own: up to `end`, or until the hub closes when `end` is empty.
std::string_view read_answer(listen_test::Client& client, std::string& room, std::string_view end) {
    // Uses the whole reserved room and never grows it; the caller decides how much there is.
    room.resize(room.capacity());
    std::size_t got = 0;
    // An empty end would match any text at once, so it is tested first and means reading until the
    // connection closes.
    while (end.empty() || !std::string_view(room.data(), got).ends_with(end)) {
        const auto n =
            ::recv(client.socket().native_handle(), room.data() + got, room.size() - got, 0);
        // Covers a close and an error. A full room also ends up here, because a read of zero bytes
        // returns 0.
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Points into room, so it is valid only until the caller changes or wipes that string.
    return std::string_view(room.data(), got);
}

// Unmasks each byte of the text for the comparison and stores none of it, so the search leaves no
// copy behind. A text shorter than the marker skips the loop and gives false.
bool holds_plain(std::string_view text, std::string_view masked) {
    for (std::size_t at = 0; at + masked.size() <= text.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; same && i < masked.size(); ++i) {
            same = static_cast<char>(text[at + i] ^ pelko::testing::kMask) == masked[i];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

// An answer's body may carry a secret (a sign-in's token, a new API key):
// once written, or given up on, none of it is left in the hub, whether the
// connection stays open for the next request or not.
TEST(Serving, LeavesNoCopyOfAnAnswersBodyOnceWritten) {
    // Declared before the hub and so destroyed after it, as the router points into this object.
    SecretAnswers secrets;
    listen_test::Hub::Options options;
    // Short, so that the late case soon runs into its limit and gets its 503.
    options.limits.response = std::chrono::milliseconds(300);
    options.router = secrets.router();
    listen_test::Hub hub(std::move(options));
    ASSERT_EQ(hub.error, "");
    struct Case {
        const char* name;
        std::string request;
        std::string_view end;  // of the answer; none: the hub closes after it
        std::string_view status;
        bool carries;  // the body reaches the client
        bool late = false;
    };
    // The end text tells the reader where an answer stops: the closing JSON, the zero-length last
    // chunk, or the blank line after a HEAD answer. Where it is empty, the hub has to close the
    // connection.
    const Case cases[] = {
        {"kept alive", listen_test::get("/", true), R"("}}})", "200", true},
        {"closed after", listen_test::get("/"), "", "200", true},
        {"chunked", listen_test::get("/chunked", true), "\r\n0\r\n\r\n", "200", true},
        {"a HEAD request", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\n", "200", false},
        {"answered after its limit", listen_test::get("/late", true), "", "503", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays open until the scan is over, so the kept-alive cases are checked with their
        // connection still in place.
        listen_test::Client client(hub.endpoint);
        ASSERT_FALSE(client.ec);
        ASSERT_TRUE(client.send(c.request));
        std::string room;
        room.reserve(4096);
        const auto answer = read_answer(client, room, c.end);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << answer;
        // Checked both ways: the first three answers must deliver the marker, or the scan would
        // prove nothing, and the other two must not.
        EXPECT_EQ(holds_plain(answer, secrets.masked), c.carries);
        // Wipes the test's own copy over the full capacity, since read_answer may have written
        // anywhere in it.
        explicit_bzero(room.data(), room.capacity());
        if (c.late) {
            // The client already has its 503, yet the call is still suspended with the secret in
            // its response.
            ASSERT_TRUE(secrets.waiting());
            // Lets the call run to its end, so that the scan below covers a response that is
            // thrown away without being written.
            secrets.release();
        }
        // The serving loop goes on after its write; a kept-alive connection
        // stays open meanwhile.
        EXPECT_TRUE(listen_test::eventually([&] { return copies_in_memory(secrets.masked) == 0; }));
    }
}

}  // namespace
}  // namespace hub::routes
