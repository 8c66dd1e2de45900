/*
 * Sends requests through the http_request layer and reads the captured log back as JSON. Lines
 * logged by a handler must carry the request's span, a "request served" line with the status must
 * end the request, and raw paths, query strings and unknown methods must stay out of the log.
 * serve_logged holds the usual setup of capture, router, layer and call. The last test has its
 * own, since it compares a handler that answers at once with one that suspends.
 */
#include "fleet/events/process_log/http_span.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "fleet/events/process_log.hpp"
#include "http/call.hpp"

namespace hub::fleet::events::process_log::http_span {
namespace {

namespace json = boost::json;

TEST(HttpSpan, LogsRouteTemplatesAndKnownMethodsOnly) {
    struct Case {
        std::optional<std::string_view> route;
        const char* logged;
    };
    // Parameters are found by the braces in the route template: "/a/{id}/b/{other}/" keeps its
    // fixed segments and its last slash, and a wildcard is hidden like a plain parameter. A
    // request without a route is told apart from the root route "/".
    const Case cases[] = {
        {std::nullopt, "[no route]"},
        {"/", "/"},
        {"/push/{token}", "/push/[redacted]"},
        {"/files/{*rest}", "/files/[redacted]"},
        {"/a/{id}/b/{other}/", "/a/[redacted]/b/[redacted]/"},
        {"/graphql", "/graphql"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logged_path(c.route), c.logged);
    }
    for (auto m :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"}) {
        EXPECT_EQ(logged_method(m), m);
    }
    // Other methods share one fixed word, so a client cannot put text of its own into the log.
    // Case counts: "get" is not GET.
    EXPECT_EQ(logged_method("PROPFIND"), "[other]");
    EXPECT_EQ(logged_method("get"), "[other]");
}

// Serves one request through the layer; the handler logs a line of its own.
std::vector<json::object> serve_logged(const char* directives, http::testing::Call call,
                                       unsigned status = 202) {
    // Made before the request is served, as the lines are read from it further down.
    Capture capture(directives);
    http::Router router;
    router.get("/push/{token}", [](http::Request&) -> asio::awaitable<http::Response> {
        log(Level::Error, "pelko_hub::handler", "inside");
        co_return http::text(boost::beast::http::status::accepted, "ok");
    });
    router.fallback([](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::empty(boost::beast::http::status::not_found);
    });
    router.layer(http_request);
    auto response = http::testing::call(router.service(), call);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(response.result_int(), status);
    std::vector<json::object> lines;
    for (const auto& l : capture.lines()) {
        lines.push_back(json::parse(l).as_object());
    }
    return lines;
}

TEST(HttpSpan, EveryRequestRunsInItsSpanAndEndsWithRequestServed) {
    auto lines = serve_logged("info", {.target = "/push/s3cr3t-t0ken?x=secret"});
    // The handler's line comes first, then the layer's. The checks below index into both, so the
    // size is asserted.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["fields"].as_object()["message"], "inside");
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(json::serialize(lines[0]["span"]),
              R"({"method":"GET","path":"/push/[redacted]","name":"http_request"})");
    EXPECT_EQ(lines[1]["fields"].as_object()["message"], "request served");
    EXPECT_EQ(lines[1]["fields"].as_object()["status"].to_number<int>(), 202);
    EXPECT_EQ(lines[1]["target"].as_string(), target);
    EXPECT_EQ(lines[1]["span"], lines[0]["span"]);
    // Searches the whole line, not only the span, for the token in the path and the value in the
    // query.
    for (const auto& l : lines) {
        EXPECT_EQ(json::serialize(l).find("s3cr3t"), std::string::npos);
        EXPECT_EQ(json::serialize(l).find("secret"), std::string::npos);
    }
}

TEST(HttpSpan, WarnKeepsErrorLinesWithoutTheSpan) {
    auto lines = serve_logged("warn", {.target = "/push/x"});
    // The closing line is below warn and drops out, and the span goes with it; the handler's error
    // is still written.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["fields"].as_object()["message"], "inside");
    EXPECT_FALSE(lines[0].contains("span"));
}

TEST(HttpSpan, ARequestNoRouteTakesIsLoggedWithoutItsPath) {
    auto lines = serve_logged(
        "info", {.method = boost::beast::http::verb::propfind, .target = "/private/path"}, 404);
    // The fallback logs nothing itself, so the one line is the layer's closing line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::serialize(lines[0]["span"]),
              R"({"method":"[other]","path":"[no route]","name":"http_request"})");
    EXPECT_EQ(lines[0]["fields"].as_object()["status"].to_number<int>(), 404);
}

TEST(HttpSpan, AnAnswerGivenAtOnceIsLoggedInItsSpanAsOneThatWaits) {
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "waits" : "at once");
        Capture capture("info");
        http::Router router;
        if (waits) {
            router.get("/health", [](http::Request&) -> asio::awaitable<http::Response> {
                auto ex = co_await asio::this_coro::executor;
                // Suspends the handler once, so its line is logged after a resume, when the span
                // must be in force again.
                co_await asio::post(ex, asio::use_awaitable);
                log(Level::Info, "pelko_hub::handler", "inside");
                co_return http::text(boost::beast::http::status::ok, "ok");
            });
        } else {
            // Returns a Reply and is no coroutine, so the answer exists as soon as the handler
            // returns.
            router.get("/health", [](http::Request&) -> http::Reply {
                log(Level::Info, "pelko_hub::handler", "inside");
                return http::text(boost::beast::http::status::ok, "ok");
            });
        }
        router.layer(http_request);
        auto service = router.service();
        auto exchange = http::testing::exchange_for({.target = "/health"});
        // Starts a first request without running it to its end; only the handler that does not
        // suspend has its answer by now.
        EXPECT_EQ(service.reply(exchange).ready(), !waits);
        EXPECT_EQ(http::testing::call(service, {.target = "/health"}).body(), "ok");
        // The thread is out of the span again once the answer is given.
        log(Level::Info, "pelko_hub::test", "after");
        std::vector<json::object> lines;
        for (const auto& l : capture.lines()) {
            lines.push_back(json::parse(l).as_object());
        }
        // The first request (the reply's) ran only as far as it goes without
        // waiting; the second is whole.
        const std::size_t whole = waits ? 2 : 4;
        // Waiting gives the second request's two lines and "after", three in all; at once gives
        // two lines for each request and "after", five in all. Either way the second request's
        // lines are at whole - 2 and whole - 1, and "after" is at whole.
        ASSERT_EQ(lines.size(), whole + 1);
        for (std::size_t i = whole - 2; i < whole; ++i) {
            EXPECT_EQ(json::serialize(lines[i]["span"]),
                      R"({"method":"GET","path":"/health","name":"http_request"})");
        }
        EXPECT_EQ(lines[whole - 2]["fields"].as_object()["message"], "inside");
        EXPECT_EQ(lines[whole - 1]["fields"].as_object()["message"], "request served");
        EXPECT_EQ(lines[whole - 1]["fields"].as_object()["status"].to_number<int>(), 200);
        EXPECT_EQ(lines[whole]["fields"].as_object()["message"], "after");
        EXPECT_FALSE(lines[whole].contains("span"));
    }
}

}  // namespace
}  // namespace hub::fleet::events::process_log::http_span
