/*
 * Sends GraphQL and /metrics requests to a hub with a database, each under a chosen authorization
 * header, and compares the answers. The fixture sets up the hub with the key components, a probe
 * query and a gated page; with_hub then issues a login token and runs the test body as a
 * coroutine. Tests act with two kinds of credential: the login token, which manages keys, and a
 * key made with it, which is held to plain reads. What the requests left in the database is read
 * with SQL once with_hub has returned.
 */
#include "fleet/access/keys/keys.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>

#include "fleet/access/bearer.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/keys/graphql.hpp"
#include "scalars.hpp"
#include "support/graphql_hub.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::keys {
namespace {

namespace bh = boost::beast::http;
namespace json = boost::json;
using test_support::Login;

// The keys' two components alone.
void keys_area(::graphql::SchemaBuilder& builder, schema::Roots& roots) {
    graphql::Query::component(builder, roots.query);
    graphql::Mutation::component(builder, roots.mutation);
}

// A root field that only asks who may read: what every area's reader does
// before its work.
void probe_component(::graphql::SchemaBuilder&, schema::Roots& roots) {
    ::graphql::Field probe;
    probe.name = "probe";
    probe.type = "String!";
    probe.resolve = [](const ::graphql::ResolveContext& ctx)
        -> std::expected<::graphql::Output, ::graphql::Error> {
        // The guard's error goes back unchanged, so a refused caller sees the message and code the
        // guard chose. Nothing else in this field can fail, which makes "read" proof that the
        // guard let the caller through.
        if (auto allowed = guard::holder_verdict(ctx, false); !allowed) {
            return std::unexpected(allowed.error());
        }
        return ::graphql::Output("read");
    };
    roots.query.push_back(std::move(probe));
}

// The variables of a createApiKey call.
json::object key_input(std::string_view name, std::string_view scope, std::string_view made_for,
                       std::string expires_at) {
    // Values go in as given, with no trimming or checking, so a test can send a blank name or an
    // expiry that has passed. The outer "input" must match the variable that create_mutation
    // declares.
    json::object input{{"name", name},
                       {"scope", scope},
                       {"madeFor", made_for},
                       {"expiresAt", std::move(expires_at)}};
    return json::object{{"input", std::move(input)}};
}

json::object id_variable(std::string id) {
    return json::object{{"id", std::move(id)}};
}

using test_support::Answer;

// GoogleTest builds a new fixture for each test, and with it a new hub_. The token count of 1 and
// the exact audit text below hold only because no other test's rows are in the database.
class ApiKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        hub_.add_operator();
        // Areas and routers are set before with_hub calls run, so that they are in place when the
        // tests send requests.
        hub_.areas = {&keys_area, &probe_component};
        // A stand-in page behind the bearer gate, so that what passes the
        // gate shows.
        hub_.add_router([](const schema::Dependencies& deps) {
            http::Router metrics;
            metrics.get("/metrics", [](http::Request&) -> asio::awaitable<http::Response> {
                co_return http::text(bh::status::ok, "pelko_up 1\n");
            });
            // The gate asks for Read scope, which a READ key meets. It gets the hub's own pool and
            // clock, so it judges the same tokens at the same time as /graphql does.
            metrics.route_layer(bearer::admit({*deps.pool, deps.clock, AccessScope::Read}));
            return metrics;
        });
    }

    // Runs `body` with a pool, the /graphql route and the /metrics route.
    template <class Body>
    void with_hub(Body body) {
        // The lambda holds `body` by reference, so it may run only while this with_hub call is
        // still on the stack.
        hub_.run([&]() -> asio::awaitable<void> {
            // The token is issued inside the run, because issuing is awaited. login_ is therefore
            // empty until this point, and a test may read it only inside its body.
            auto login = co_await hub_.issue(test_support::TokenRequest(
                AccessKind::Login, AccessScope::Write, std::chrono::hours(24 * 30)));
            login_ = login.text;
            co_await body();
        });
    }

    // No coroutines: they hand their arguments on to the fixture's calls.
    asio::awaitable<Answer> post(std::string authorization, std::string query,
                                 json::object variables = {}) {
        return hub_.post(std::move(query), std::move(variables),
                         test_support::Headers(std::move(authorization)));
    }

    asio::awaitable<Answer> metrics(std::string authorization) {
        http::testing::Call call{bh::verb::get, "/metrics", {}, ""};
        // An empty string sends no authorization header at all, which is a different case from a
        // header with an empty value.
        if (!authorization.empty()) {
            call.headers.emplace_back("authorization", std::move(authorization));
        }
        return hub_.call(std::move(call));
    }

    // The one error of a refused answer: message and code.
    static std::pair<std::string, std::string> only_error(const Answer& answer) {
        const auto* errors =
            answer.json.is_object() ? answer.json.get_object().if_contains("errors") : nullptr;
        // Anything but exactly one error fails the test here and returns two empty strings, so the
        // caller's comparison fails as well instead of reading a missing element. A function that
        // returns a value cannot use the ASSERT macros, hence ADD_FAILURE.
        if (errors == nullptr || !errors->is_array() || errors->get_array().size() != 1) {
            ADD_FAILURE() << "not one error: " << answer.body;
            return {};
        }
        const auto& e = errors->get_array()[0].get_object();
        return {std::string(e.at("message").as_string()),
                std::string(e.at("extensions").at("code").as_string())};
    }

    // Measured on the hub's clock, not the machine's, so that a positive number of hours is in the
    // future for the code that checks it. Zero gives the present moment.
    std::string expiry_in(std::chrono::hours h) {
        return scalars::date_time_text(hub_.clock().now() + h);
    }

    test_support::GraphqlHub hub_;
    // Members are initialised in the order they are declared, so this reference has to stay below
    // hub_, which it is taken from.
    test_support::MigratedDatabase& db_ = hub_.database();
    std::string login_;
};

constexpr const char* create_mutation =
    "mutation($input: ApiKeyInput!) { createApiKey(input: $input) { secret key { id name scope "
    "madeFor prefix lastUsedAt } } }";

TEST_F(ApiKeys, LifecycleFromCreationToRevocation) {
    with_hub([&]() -> asio::awaitable<void> {
        std::string bearer = "Bearer " + login_;
        // The spaces and the tab around the name are deliberate: the answer must show "ci reader",
        // and the later conflict and audit checks rely on the trimmed form being the one stored.
        const json::object vars1 =
            key_input("  ci reader \t", "READ", "USER", expiry_in(std::chrono::hours(48)));
        auto made = co_await post(bearer, create_mutation, vars1);
        // The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow, so
        // this form is used. Without the check, a refused answer would end in an exception from
        // at() instead of a readable failure.
        PELKO_CO_ASSERT(made.json.is_object() && made.json.get_object().contains("data"));
        // A reference into made.json, so `made` must outlive every use of it.
        const auto& created = made.json.at("data").at("createApiKey");
        std::string secret(created.at("secret").as_string());
        EXPECT_TRUE(std::regex_match(secret, std::regex("^pelko_[A-Za-z0-9_-]{43}$"))) << secret;
        EXPECT_EQ(created.at("key").at("name"), "ci reader");
        EXPECT_EQ(created.at("key").at("scope"), "READ");
        // The prefix is the first 12 characters of the secret: the 6 of "pelko_" and 6 of the 43
        // that follow. The other 37 must not turn up in the list, which the search from position
        // 12 checks.
        EXPECT_EQ(created.at("key").at("prefix"), json::value(secret.substr(0, 12)));
        // Null until the key is first used. The same field is read again after the probe and the
        // metrics call, and must then hold a time.
        EXPECT_TRUE(created.at("key").at("lastUsedAt").is_null());
        std::string id(created.at("key").at("id").as_string());

        // The secret was shown once: the list never shows it again.
        auto listed = co_await post(bearer, "{ apiKeys { name prefix } }");
        EXPECT_EQ(
            json::serialize(listed.json.at("data")),
            R"({"apiKeys":[{"name":"ci reader","prefix":")" + secret.substr(0, 12) + R"("}]})");
        EXPECT_EQ(listed.body.find(secret.substr(12)), std::string::npos);

        // The key reads, but the operator-only fields and every change are
        // refused.
        std::string key = "Bearer " + secret;
        auto read = co_await post(key, "{ probe }");
        EXPECT_EQ(read.body, R"({"data":{"probe":"read"}})");
        // The listing and the creation get the same refusal. The creation's input is valid, with
        // an expiry one hour ahead, so the refusal comes from the kind of token and not from the
        // input.
        const std::pair<std::string, std::string> kind_refused{
            "This token cannot do that. Sign in to the hub to do it.", "FORBIDDEN"};
        EXPECT_EQ(only_error(co_await post(key, "{ apiKeys { name } }")), kind_refused);
        const json::object vars2 =
            key_input("x", "WRITE", "USER", expiry_in(std::chrono::hours(1)));
        EXPECT_EQ(only_error(co_await post(key, create_mutation, vars2)), kind_refused);

        // The metrics page takes the key text, never the bare token behind it.
        auto page = co_await metrics(key);
        EXPECT_EQ(page.status, 200u);
        EXPECT_EQ(page.body, "pelko_up 1\n");
        // In order: the secret without its "pelko_" prefix, no header, the right secret under
        // another scheme, and the secret with no scheme. Each gets 401 with an empty body, so the
        // answer does not tell which part was wrong.
        const std::vector<std::string> refusals = {"Bearer " + secret.substr(6), std::string(),
                                                   "Basic " + secret, secret};
        for (const std::string& refused : refusals) {
            SCOPED_TRACE(refused);
            auto bare = co_await metrics(refused);
            EXPECT_EQ(bare.status, 401u);
            EXPECT_EQ(bare.body, "");
        }

        // The first accepted use was recorded.
        auto used = co_await post(bearer, "{ apiKeys { lastUsedAt } }");
        EXPECT_FALSE(used.json.at("data").at("apiKeys").at(0).at("lastUsedAt").is_null());

        // A second key of the same name is a conflict naming the field.
        const json::object vars3 =
            key_input("ci reader", "WRITE", "AGENT", expiry_in(std::chrono::hours(2)));
        auto twice = co_await post(bearer, create_mutation, vars3);
        EXPECT_EQ(only_error(twice),
                  (std::pair<std::string, std::string>{
                      "Another API key has this name. Choose another.", "CONFLICT"}));
        EXPECT_EQ(
            json::serialize(twice.json.at("errors").at(0).at("extensions").at("fields")),
            R"([{"field":"name","message":"Another API key has this name. Choose another."}])");

        // Revoked, the key signs nobody in any more.
        std::string upper = id;
        // The id is sent in upper case to show that its case does not matter when the key is
        // looked up, though the answer repeats the id as it was sent. The cast to unsigned char is
        // needed because toupper is undefined for negative values.
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const json::object vars4 = id_variable(upper);
        auto revoked = co_await post(bearer, "mutation($id: ID!) { revokeApiKey(id: $id) }", vars4);
        EXPECT_EQ(json::serialize(revoked.json), R"({"data":{"revokeApiKey":")" + upper + R"("}})");
        EXPECT_EQ(only_error(co_await post(key, "{ probe }")),
                  (std::pair<std::string, std::string>{"Sign in to continue.", "UNAUTHENTICATED"}));
        EXPECT_EQ((co_await metrics(key)).status, 401u);
        // The lower-case id now finds nothing, which shows that the upper-case call revoked this
        // very key. Revoking twice is an error, not a silent success.
        const json::object vars5 = id_variable(id);
        auto again = co_await post(bearer, "mutation($id: ID!) { revokeApiKey(id: $id) }", vars5);
        EXPECT_EQ(only_error(again),
                  (std::pair<std::string, std::string>{"No such API key.", "NOT_FOUND"}));
    });
    // One audit entry for the key made and one for the key revoked.
    EXPECT_EQ(db_.query_text(Login::Owner,
                             "select string_agg(action || ' ' || target_type || ' ' || "
                             "(change->>'name') || ' ' || token_kind, ',' order by at) from "
                             "events.audit_log"),
              "create api_key ci reader login,delete api_key ci reader login");
}

TEST_F(ApiKeys, UnsignedCallersGetOneSignInError) {
    // Besides valid queries, the list holds a syntax error, two operations with none chosen, an
    // unknown field and a schema query. All get the same body, so the sign-in check must come
    // before parsing and validation, and a caller without a token learns nothing about the schema.
    const std::vector<std::string> documents = {
        "{ probe }",
        "{ apiKeys { name } }",
        "{ __schema { types { name } } }",
        "mutation { login(username: \"a\") }",
        "mutation { revokeApiKey(id: \"x\") }",
        "{ probe",
        "query { probe } query Other { probe }",
        "{ nosuchfield }",
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const std::string& document : documents) {
            SCOPED_TRACE(document);
            // Built inside the coroutine because login_ is set only once with_hub has issued the
            // token. The last caller sends a real token with one character added.
            const std::vector<std::string> callers = {std::string(), "Bearer nonsense",
                                                      "Bearer " + login_ + "x"};
            for (const std::string& who : callers) {
                auto answer = co_await post(who, document);
                EXPECT_EQ(
                    answer.body,
                    R"({"errors":[{"message":"Sign in to continue.","extensions":{"code":"UNAUTHENTICATED"}}]})");
            }
        }
        // Only __typename is open.
        EXPECT_EQ((co_await post("", "{ __typename }")).body, R"({"data":{"__typename":"Query"}})");
    });
}

TEST_F(ApiKeys, RefusesBadNamesAndExpiriesTogether) {
    with_hub([&]() -> asio::awaitable<void> {
        std::string bearer = "Bearer " + login_;
        // Three spaces trim to an empty name, below the minimum of 1, and zero hours gives an
        // expiry that is no longer ahead when it is checked. Both faults must come back in one
        // answer, name first. Column 34 is where createApiKey starts in create_mutation, so
        // editing the text before it changes the expected error.
        const json::object vars6 =
            key_input("   ", "READ", "USER", expiry_in(std::chrono::hours(0)));
        auto answer = co_await post(bearer, create_mutation, vars6);
        EXPECT_EQ(
            json::serialize(answer.json.at("errors")),
            R"([{"message":"Some input is not valid.","locations":[{"line":1,"column":34}],"path":["createApiKey"],"extensions":{"code":"VALIDATION","fields":[{"field":"name","message":"The name must be 1 to 64 characters."},{"field":"expiresAt","message":"Choose an expiry date in the future."}]}}])");
    });
    // The one row is the login token from with_hub; the refused creation stored nothing.
    EXPECT_EQ(db_.query_text(Login::Owner, "select count(*) from access.api_tokens"), "1");
}

}  // namespace
}  // namespace hub::fleet::access::keys
