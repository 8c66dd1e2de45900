/*
 * Runs GraphQL requests against a small schema that carries the RequestSpan and InternalErrors
 * extensions, and compares what the client gets with what the log holds. Clients see fixed
 * sentences, error codes and a request id header, while the log keeps the redacted cause under the
 * same id. masked_schema supplies fields that fail in chosen ways, run executes one query to its
 * end, and code_of and request_lines pick out the parts to compare. A test that reads the log
 * makes its Capture before it runs the request. The last test calls the echoes helpers directly,
 * without a schema.
 */
#include "fleet/events/process_log/internal_errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <set>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/request_span.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events::process_log {
namespace {

namespace json = boost::json;
using namespace graphql;
using pelko::testing::run_async;
using Result = std::expected<Output, Error>;

// Builds a new schema on each call, so its extension objects are not shared between runs. No field
// needs a database: "fails" makes the error that its kind argument names, "cut" throws as an
// aborted wait does, "keep" takes a nested input, and "ticks" is a short stream.
Schema masked_schema() {
    SchemaBuilder b;
    // Holds a scalar and a list, so that a wrong value can sit below the argument itself.
    b.add(Type{.kind = TypeKind::InputObject,
               .name = "Login",
               .input_fields = {{.name = "password", .type = "String"},
                                {.name = "tags", .type = "[String!]"}}});
    b.add(Type{
        .kind = TypeKind::Object,
        .name = "Query",
        .fields = {
            {.name = "fails",
             .type = "String",
             .args = {{.name = "kind", .type = "String!"}},
             .resolve = [](const ResolveContext& c) -> Result {
                 // The argument is declared String!, so a query without it is refused before this
                 // resolver runs and there is a value to read here.
                 auto kind = std::string(c.arg("kind")->as_string());
                 Error e;
                 if (kind == "database") {
                     e = api_errors::internal(pg::Error{.kind = pg::ErrorKind::PoolTimeout});
                 } else if (kind == "given_up") {
                     // The kind marks this as a wait given up, not the message. "lost" below has
                     // the Io kind and is logged as a failure.
                     e = api_errors::internal(
                         pg::Error{.kind = pg::ErrorKind::Cancelled,
                                   .message = "the wait on the connection was cancelled"});
                 } else if (kind == "given_up_stated") {
                     // A sentence for the client is stated here, yet the client is expected to get
                     // the general one, because the cause is a cancelled wait. With the plain
                     // cause of "stated" below, the same sentence does reach the client.
                     e = api_errors::internal_stating("That device is asleep.",
                                                      pg::Error{.kind = pg::ErrorKind::Cancelled});
                 } else if (kind == "lost") {
                     e = api_errors::internal(
                         pg::Error{.kind = pg::ErrorKind::Io,
                                   .message = "server closed the connection unexpectedly"});
                 } else if (kind == "stated") {
                     // The cause holds a password so that the log's redaction can be seen. The
                     // client gets only the first argument.
                     e = api_errors::internal_stating("That device is asleep.",
                                                      std::string("wake relay password=hunter2"));
                 } else if (kind == "not_found") {
                     e = api_errors::coded("That device does not exist.",
                                           api_errors::ErrorCode::NotFound);
                 } else {
                     // Taken by any other kind, such as "raw". The error is made without
                     // api_errors, so it has neither code nor cause, and it must be masked all the
                     // same.
                     e = Error{.message = "raw failure with token=abcdefgh12"};
                 }
                 // The log line names the field by this path. Under an alias the path holds the
                 // alias, which is how two calls of this field in one request are told apart.
                 e.path = c.path();
                 e.locations = {c.node().location};
                 return std::unexpected(std::move(e));
             }},
            {.name = "cut",
             .type = "Int",
             // As a wait does when its request is cut off.
             .resolve_async = [](const ResolveContext&) -> asio::awaitable<Result> {
                 throw boost::system::system_error(asio::error::operation_aborted);
                 // Never reached, but it makes the lambda a coroutine. Without it the throw would
                 // come out of the call itself and not out of the await.
                 co_return Output(1);
             }},
            {.name = "keep",
             .type = "Int",
             .args = {{.name = "login", .type = "Login"}},
             .resolve = [](const ResolveContext&) -> Result { return Output(1); }},
            {.name = "count",
             .type = "Int",
             .args = {{.name = "n", .type = "Int"}},
             .resolve = [](const ResolveContext& c) -> Result {
                 // A missing n gives 0, so "{ count }" succeeds without arguments.
                 return Output(c.arg("n") ? *c.arg("n") : json::value(0));
             }},
        }});
    b.add(Type{
        .kind = TypeKind::Object,
        .name = "Subscription",
        .fields = {
            {.name = "ticks",
             .type = "Int",
             .subscribe = [](const ResolveContext&)
                 -> asio::awaitable<std::expected<SubscriptionStream, Error>> {
                 // Shared with the step function below, since the counter must outlive this
                 // coroutine and keep its value from one step to the next.
                 auto n = std::make_shared<int>(0);
                 co_return SubscriptionStream([n]() -> asio::awaitable<SubscriptionStream::Event> {
                     // Each step suspends, so the span must follow the stream.
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     log(Level::Info, "pelko_hub::ticks", "tick");
                     // Step one gives the value 1, step two an error, and step three ends the
                     // stream. The tick is logged before this choice, so three ticks go with two
                     // items.
                     if (++*n == 1) {
                         co_return std::expected<Output, Error>(Output(1));
                     }
                     if (*n == 2) {
                         co_return std::expected<Output, Error>(std::unexpected(
                             api_errors::internal(pg::Error{.kind = pg::ErrorKind::PoolTimeout})));
                     }
                     co_return std::nullopt;
                 });
             }}}});
    b.subscription("Subscription");
    b.extension(std::make_shared<RequestSpan>());
    b.extension(std::make_shared<InternalErrors>());
    auto built = build(std::move(b));
    // Throws with the builder's own reason, so that a mistake in the schema above is not taken for
    // a failure of masking.
    if (!built) {
        throw std::runtime_error(to_string(built.error()));
    }
    return *built;
}

// Runs one request to its end and returns the answer. The variables are JSON text that must hold
// an object, as as_object throws on any other kind of value.
Response run(const std::string& query, const std::string& operation = "",
             const char* variables = "{}") {
    Request r;
    r.query = query;
    r.operation_name = operation;
    r.variables = json::parse(variables).as_object();
    // Capturing r by reference works because run_async hands back the finished response while r is
    // still in scope.
    return run_async([&](asio::any_io_executor) -> asio::awaitable<Response> {
        co_return co_await execute(masked_schema(), std::move(r));
    });
}

// An error without a code gives an empty string, which is what the cases for bad syntax and for an
// unknown operation expect.
std::string code_of(const Error& e) {
    auto it = e.extensions.find("code");
    return it == e.extensions.end() ? "" : std::string(it->value().as_string());
}

TEST(InternalErrors, ClientsSeeFixedSentencesAndTheLogHoldsTheRedactedCause) {
    struct Case {
        const char* query;
        const char* message;
        const char* code;
        const char* logged;  // the "request failed" line, or "" for none
    };
    // An error made with a code, such as NOT_FOUND, keeps its sentence and leaves no failure line.
    // One without a code is masked as INTERNAL, and its text goes to the log only. Bad syntax and
    // an unknown operation stop the request before a field runs, so they get a sentence but no
    // code and no failure line.
    const Case cases[] = {
        {R"({ fails(kind: "database") })", "Something went wrong on the hub.", "INTERNAL",
         "request failed: database error: database pool timed out"},
        {R"({ fails(kind: "stated") })", "That device is asleep.", "INTERNAL",
         "request failed: That device is asleep.: wake relay password=[redacted]"},
        {R"({ fails(kind: "not_found") })", "That device does not exist.", "NOT_FOUND", ""},
        {R"({ fails(kind: "raw") })", "Something went wrong on the hub.", "INTERNAL",
         "request failed: raw failure with token=[redacted]"},
        {"{ fails(kind: ", "The request is not valid GraphQL.", "", ""},
        {"query A { count } query B { count }", "The request names an operation it does not hold.",
         "", ""},
    };
    for (const auto& c : cases) {
        Capture capture("info");
        // The query that holds operations A and B is run under the name C, which it lacks. The
        // other queries run without an operation name.
        auto response = run(c.query, std::string_view(c.query).starts_with("query A") ? "C" : "");
        ASSERT_EQ(response.errors.size(), 1u) << c.query;
        const auto& error = response.errors[0];
        EXPECT_EQ(error.message, c.message) << c.query;
        EXPECT_EQ(code_of(error), c.code) << c.query;
        // Both stay empty when no failure line is found, which matches the empty text of the cases
        // that must not log one.
        std::string failed;
        std::string request_id;
        for (const auto& line : capture.lines()) {
            auto v = json::parse(line).as_object();
            auto message = std::string(v["fields"].as_object()["message"].as_string());
            if (message.starts_with("request failed: ")) {
                failed = message;
                EXPECT_EQ(v["level"], "ERROR");
                EXPECT_EQ(v["fields"].as_object()["path"], "fails");
                EXPECT_EQ(v["fields"].as_object()["code"], "INTERNAL");
                EXPECT_EQ(v["span"].as_object()["name"], "graphql_request");
                request_id = std::string(v["span"].as_object()["request_id"].as_string());
            }
        }
        EXPECT_EQ(failed, c.logged) << c.query;
        // Every answer names its request id; the log lines carry the same one.
        ASSERT_EQ(response.http_headers.size(), 1u);
        EXPECT_EQ(response.http_headers[0].first, "x-request-id");
        EXPECT_EQ(response.http_headers[0].second.size(), 36u);
        // A case without a failure line has no id from the log to compare with the header.
        if (!request_id.empty()) {
            EXPECT_EQ(response.http_headers[0].second, request_id);
        }
        // Nothing secret reaches the client.
        EXPECT_EQ(json::serialize(to_json(response)).find("hunter2"), std::string::npos);
    }
}

// The ends of requests the capture holds, each as "message LEVEL path".
std::vector<std::string> request_lines(const Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        auto v = json::parse(line).as_object();
        const auto& fields = v["fields"].as_object();
        const std::string message(fields.at("message").as_string());
        // Takes both "request failed: ..." and "request cancelled" and passes over other lines. A
        // line taken here must have a path, as at() throws without one.
        if (message.starts_with("request ")) {
            out.push_back(message + " " + std::string(v["level"].as_string()) + " " +
                          std::string(fields.at("path").as_string()));
        }
    }
    return out;
}

// A field whose wait was cancelled, its request cut off at its time limit
// or left by its client, is logged as cancelled: no failure, no cause.
TEST(InternalErrors, ACancelledFieldIsLoggedAsCancelled) {
    Capture capture("info");
    auto response = run("{ cut }");
    ASSERT_EQ(response.errors.size(), 1u);
    // The client gets the same sentence and code as for a failure. Only the log tells the two
    // apart, by its wording and its INFO level.
    EXPECT_EQ(response.errors[0].message, "Something went wrong on the hub.");
    EXPECT_EQ(code_of(response.errors[0]), "INTERNAL");
    EXPECT_EQ(request_lines(capture), (std::vector<std::string>{"request cancelled INFO cut"}));
}

// A field whose database wait its own task gave up ends its request, at
// info; a database fault beside it in the same request keeps its error line
// and the word of its cause.
TEST(InternalErrors, AGivenUpDatabaseWaitIsTheRequestsEndAndAFaultBesideItAFailure) {
    struct Case {
        const char* query;
        std::vector<std::string> logged;  // "message LEVEL path", in order
    };
    // The last case calls the field twice under aliases. Each error is judged by its own cause, so
    // the wait given up at a does not hide the fault at b.
    const Case cases[] = {
        {R"({ fails(kind: "given_up") })", {"request cancelled INFO fails"}},
        {R"({ fails(kind: "given_up_stated") })", {"request cancelled INFO fails"}},
        {R"({ fails(kind: "lost") })",
         {"request failed: database error: database connection: NotConnected ERROR fails"}},
        {R"({ a: fails(kind: "given_up") b: fails(kind: "lost") })",
         {"request cancelled INFO a",
          "request failed: database error: database connection: NotConnected ERROR b"}},
    };
    for (const auto& c : cases) {
        Capture capture("info");
        auto response = run(c.query);
        // Each error is expected to leave one log line, so the number of lines also gives the
        // number of errors.
        ASSERT_EQ(response.errors.size(), c.logged.size()) << c.query;
        for (const auto& error : response.errors) {
            EXPECT_EQ(error.message, "Something went wrong on the hub.") << c.query;
            EXPECT_EQ(code_of(error), "INTERNAL") << c.query;
        }
        // Compares the whole list, so an extra line or a changed order fails too.
        EXPECT_EQ(request_lines(capture), c.logged) << c.query;
    }
}

TEST(InternalErrors, ArgumentsOfTheWrongShapeAreRefusedWithoutTheirValue) {
    Capture capture("info");
    // A string where an Int is due. The refusal may name the argument, but the value must show up
    // neither in the answer nor in the log.
    auto response = run(R"({ count(n: "secret-value-123") })");
    ASSERT_EQ(response.errors.size(), 1u);
    auto text = json::serialize(to_json(response));
    EXPECT_EQ(text.find("secret-value-123"), std::string::npos) << text;
    EXPECT_EQ(response.errors[0].message, "An argument has the wrong type or shape.");
    // Compared as whole JSON text, so an additional key, such as one holding the value, would fail
    // here.
    EXPECT_EQ(
        json::serialize(response.errors[0].extensions),
        R"({"code":"VALIDATION","fields":[{"field":"n","message":"An argument has the wrong type or shape."}]})");
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("secret-value-123"), std::string::npos) << line;
    }
}

TEST(InternalErrors, VariablesOfTheWrongShapeAreRefusedWithoutTheirValue) {
    Capture capture("info");
    // The wrong value comes in through the variable $count, yet the refusal names the argument it
    // was meant for, n.
    auto response =
        run("query($count: Int) { count(n: $count) }", "", R"({"count": "secret-value-456"})");
    ASSERT_EQ(response.errors.size(), 1u);
    auto text = json::serialize(to_json(response));
    EXPECT_EQ(text.find("secret-value-456"), std::string::npos) << text;
    EXPECT_EQ(
        json::serialize(response.errors[0].extensions),
        R"({"code":"VALIDATION","fields":[{"field":"n","message":"An argument has the wrong type or shape."}]})");
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("secret-value-456"), std::string::npos) << line;
    }
}

TEST(InternalErrors, ValuesNestedInAnArgumentAreRefusedAtTheirPath) {
    // The expected field goes as deep as the query text does. A literal or a variable inside the
    // object gives login.password, while a variable for the whole object gives just login. A wrong
    // list item is reported at the list, login.tags, without its index. Unquoted hunter2 is an
    // enum literal in GraphQL, so it does not fit a String any more than the number does.
    const struct {
        const char* query;
        const char* variables;
        const char* field;
    } cases[] = {
        {"{ keep(login: {password: hunter2}) }", "{}", "login.password"},
        {"{ keep(login: {password: 90817263}) }", "{}", "login.password"},
        {"{ keep(login: {tags: [\"a\", hunter2]}) }", "{}", "login.tags"},
        {"query($p: String) { keep(login: {password: $p}) }", R"({"p": 90817263})",
         "login.password"},
        {"query($l: Login) { keep(login: $l) }", R"({"l": {"password": 90817263}})", "login"},
    };
    for (const auto& c : cases) {
        Capture capture("info");
        auto response = run(c.query, "", c.variables);
        ASSERT_EQ(response.errors.size(), 1u) << c.query;
        auto text = json::serialize(to_json(response));
        // Looks for both values in each case, whichever of them the query holds.
        for (const char* value : {"hunter2", "90817263"}) {
            EXPECT_EQ(text.find(value), std::string::npos) << text;
            for (const auto& line : capture.lines()) {
                EXPECT_EQ(line.find(value), std::string::npos) << line;
            }
        }
        EXPECT_EQ(response.errors[0].message, "An argument has the wrong type or shape.");
        EXPECT_EQ(json::serialize(response.errors[0].extensions),
                  R"({"code":"VALIDATION","fields":[{"field":")" + std::string(c.field) +
                      R"(","message":"An argument has the wrong type or shape."}]})")
            << c.query;
    }
}

TEST(InternalErrors, EveryRequestGetsItsOwnId) {
    auto a = run("{ count }");
    auto b = run("{ count }");
    ASSERT_EQ(a.http_headers.size(), 1u);
    ASSERT_EQ(b.http_headers.size(), 1u);
    // A repeated id would mix the log lines of two requests, so even the same query run twice must
    // get two ids.
    EXPECT_NE(a.http_headers[0].second, b.http_headers[0].second);
    EXPECT_TRUE(a.errors.empty());
}

TEST(InternalErrors, SubscriptionItemsAreMaskedAndLoggedInTheSubscriptionsSpan) {
    Capture capture("info");
    Request r;
    r.query = "subscription { ticks }";
    auto responses =
        run_async([&](asio::any_io_executor) -> asio::awaitable<std::vector<Response>> {
            auto stream = execute_stream(masked_schema(), std::move(r), Data{});
            std::vector<Response> out;
            // An empty result from next() ends the loop. Each item is a Response with errors of
            // its own.
            while (auto next = co_await stream.next()) {
                out.push_back(std::move(*next));
            }
            co_return out;
        });
    // The third step ends the stream and makes no response. That it runs at all shows that a
    // failed item does not stop the stream.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_TRUE(responses[0].errors.empty());
    ASSERT_EQ(responses[1].errors.size(), 1u);
    EXPECT_EQ(responses[1].errors[0].message, "Something went wrong on the hub.");
    EXPECT_EQ(code_of(responses[1].errors[0]), "INTERNAL");
    std::set<std::string> ids;
    int ticks = 0;
    int failed = 0;
    for (const auto& line : capture.lines()) {
        auto v = json::parse(line).as_object();
        auto message = std::string(v["fields"].as_object()["message"].as_string());
        // Adds the comparison's result as 0 or 1.
        ticks += message == "tick";
        failed += message == "request failed: database error: database pool timed out";
        // Holds for lines logged after a step was suspended and resumed as well, so losing the
        // span on the way would show here.
        ASSERT_TRUE(v.contains("span")) << line;
        ids.insert(std::string(v["span"].as_object()["request_id"].as_string()));
    }
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(failed, 1);
    // A single id across the lines means that all steps ran in the span of the same subscription.
    EXPECT_EQ(ids.size(), 1u);
}

TEST(InternalErrors, EchoesAreRewrittenAsRefusals) {
    Error e{.message = R"(Invalid value for argument "deviceId", expected type "ID")"};
    // The argument's name can only come from the message's text: "deviceId" is taken out as the
    // field, and the rest is replaced by the fixed sentence.
    echoes::hide_value(e);
    EXPECT_EQ(
        json::serialize(to_json(e)),
        R"({"message":"An argument has the wrong type or shape.","extensions":{"code":"VALIDATION","fields":[{"field":"deviceId","message":"An argument has the wrong type or shape."}]}})");
    // This message names the type but not the argument, so the name has to be looked up by the
    // error's location.
    Error coerced{.message = R"(Failed to parse "Int": not a number)",
                  .locations = {{1, 11}},
                  .path = {std::string("count")}};
    // No map gives an empty name, a map holding {1, 11} gives "n", and a map without the error's
    // location gives nullopt. The empty name and nullopt are different answers and must be kept
    // apart.
    EXPECT_EQ(echoes::coerced_argument(coerced, nullptr), std::string());
    echoes::ArgumentMap map{{{1, 11}, "n"}};
    EXPECT_EQ(echoes::coerced_argument(coerced, &map), std::string("n"));
    coerced.locations = {{1, 3}};
    EXPECT_EQ(echoes::coerced_argument(coerced, &map), std::nullopt);
}

}  // namespace
}  // namespace hub::fleet::events::process_log
