/*
 * Runs requests through routers in memory and compares status, body, fields and the order in which
 * layers ran. Small handlers and layers leave traces of themselves: `answer` writes the captures
 * into the body, and `mark` adds an `x-layers` line that `layers_of` reads back. Tables of
 * requests then go through one service each, by way of `call`. The first test stands apart and
 * checks the typed store `Extensions`, counting owners of shared pointers to see when values are
 * destroyed.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/call.hpp"
#include "http/cors.hpp"

namespace hub::http {
namespace {

namespace bh = beast::http;
using testing::Call;
using testing::call;
using testing::header;

// Values of any size, one per type: each found again as it was put, the
// replaced and removed ones let go (each exactly once), and every value
// kept while the list outgrows its first room and moves them.
TEST(Extensions, HoldOneValueOfEachTypeWhateverItsSize) {
    // The types differ in what storing them takes: `Large` needs over 300 bytes, `Marker` has no
    // members, and `Small` and `Large` own a shared pointer whose count shows whether their copies
    // were destroyed.
    struct Address {
        asio::ip::address address;
    };
    struct Large {
        std::array<char, 300> bytes;
        std::shared_ptr<int> life;
    };
    struct Small {
        std::shared_ptr<int> life;
    };
    struct Marker {};
    auto small_life = std::make_shared<int>(1);
    auto large_life = std::make_shared<int>(2);
    {
        // The inner scope ends the list before the last check, which then sees what its destructor
        // released.
        Extensions extensions;
        EXPECT_EQ(extensions.get<Address>(), nullptr);
        extensions.insert(Small{small_life});
        Large large{};
        large.bytes.fill('x');
        large.life = large_life;
        // Passed as an lvalue, so the list gets a copy and `large` keeps its own pointer. The
        // reset below drops that one, leaving the list's copy as the only other owner beside
        // `large_life`.
        extensions.insert(large);
        large.life.reset();
        extensions.insert(Address{asio::ip::make_address("2001:db8::1")});
        extensions.insert(Marker{});
        extensions.insert(std::string(100, 's'));
        extensions.insert(7);
        ASSERT_NE(extensions.get<Address>(), nullptr);
        EXPECT_EQ(extensions.get<Address>()->address.to_string(), "2001:db8::1");
        ASSERT_NE(extensions.get<Large>(), nullptr);
        EXPECT_EQ(std::string(extensions.get<Large>()->bytes.data(), 300), std::string(300, 'x'));
        EXPECT_NE(extensions.get<Marker>(), nullptr);
        ASSERT_NE(extensions.get<std::string>(), nullptr);
        EXPECT_EQ(*extensions.get<std::string>(), std::string(100, 's'));
        ASSERT_NE(extensions.get<int>(), nullptr);
        EXPECT_EQ(*extensions.get<int>(), 7);
        // Two owners: the test's own pointer and the value in the list. A third would be a copy
        // left behind when the values moved, and a single one would mean the stored value was
        // lost.
        EXPECT_EQ(small_life.use_count(), 2);
        EXPECT_EQ(large_life.use_count(), 2);

        extensions.insert(Address{asio::ip::make_address("10.0.0.1")});
        EXPECT_EQ(extensions.get<Address>()->address.to_string(), "10.0.0.1");
        // An empty `Small` replaces the stored one, so the old value's pointer must be released at
        // once: the count goes from 2 to 1.
        extensions.insert(Small{});
        EXPECT_EQ(small_life.use_count(), 1);
        extensions.remove<Large>();
        EXPECT_EQ(extensions.get<Large>(), nullptr);
        EXPECT_EQ(large_life.use_count(), 1);
        // Inserting again after a replacement and a removal must leave the neighbours as they
        // were, so the string and the number are read once more.
        extensions.insert(Small{small_life});
        EXPECT_EQ(*extensions.get<std::string>(), std::string(100, 's'));
        EXPECT_EQ(*extensions.get<int>(), 7);
    }
    EXPECT_EQ(small_life.use_count(), 1);
}

// Answers with `body` followed by each capture, so "get" on /push/abc gives "get token=abc". The
// coroutine reads `body` from the closure, not from its own frame, so the handler must outlive the
// task it returned.
Handler answer(std::string body) {
    return [body](Request& request) -> asio::awaitable<Response> {
        std::string out = body;
        for (const auto& [name, value] : request.params) {
            out += " " + name + "=" + value;
        }
        co_return text(bh::status::ok, out);
    };
}

// A layer that marks the responses it wraps, to see where layers run.
Layer mark(std::string name) {
    return [name](Request& request, const Next& next) -> asio::awaitable<Response> {
        // `task()` gives something to await whether or not the inner reply is ready already, so
        // this layer fits around any handler.
        auto answer = next(request).task();
        auto response = co_await std::move(answer);
        // Added after the inner chain answered, and with `insert`, which keeps the lines already
        // there. The lines therefore stand from the innermost layer to the outermost.
        response.insert("x-layers", name);
        co_return response;
    };
}

std::string layers_of(const Response& response) {
    std::string out;
    // Lines of one name come in the order they were inserted, so "route;inner;outer;" means that
    // `route` finished first.
    auto [begin, end] = response.equal_range("x-layers");
    for (auto it = begin; it != end; ++it) {
        out += std::string(it->value()) + ";";
    }
    return out;
}

// The names of the answer's fields, in order.
std::string field_names(const Response& response) {
    std::string out;
    for (const auto& field : response) {
        out += (out.empty() ? "" : ",") + std::string(field.name_string());
    }
    return out;
}

// Builds three routers, each with its own layers, and merges them. The layers of `pushes` are
// added before the merge, so /health and /small do not pass them. `route_layer` wraps only a
// matched method: a DELETE on /push/abc passes `inner` and `outer` but not `route`, while an
// unknown path passes none of them.
Service table() {
    Router pushes;
    pushes.get("/push/{token}", answer("get"))
        .post("/push/{token}", answer("post"))
        .route("/files/{*rest}", Method::get, answer("files"))
        .route_layer(mark("route"))
        .layer(mark("inner"))
        .layer(mark("outer"));
    Router health;
    health.get("/health", answer("ok"));
    Router limited;
    // The limit of 4 bytes holds for this router's routes only. "abcd" reaches the handler and
    // "abcde" is answered with 413 before it.
    limited
        .post("/small", with_body([](Request&, std::string body) -> asio::awaitable<Response> {
                  co_return text(bh::status::ok, "read " + body);
              }))
        .layer(body_limit(4));
    pushes.merge(std::move(health)).merge(std::move(limited));
    return pushes.service();
}

// One request and all that is expected of its answer. Fields are compared as text, the length
// included, and "<absent>" stands for a field the answer does not have.
struct Case {
    const char* name;
    bh::verb method;
    const char* target;
    std::string body;
    unsigned status;
    const char* response_body;
    const char* allow;
    const char* layers;
    const char* content_length;
};

TEST(Router, AnswersByPathAndMethod) {
    // The lengths are those of the bodies: "get token=abc" has 13 characters and "files rest=a/b"
    // has 14. HEAD keeps the 13 of the GET answer though its body is empty. The 405 lists HEAD
    // too, which no route names, because GET brings it along.
    const Case cases[] = {
        {"capture", bh::verb::get, "/push/abc", "", 200, "get token=abc", "<absent>",
         "route;inner;outer;", "13"},
        {"post", bh::verb::post, "/push/abc", "", 200, "post token=abc", "<absent>",
         "route;inner;outer;", "14"},
        {"head answers like get without body", bh::verb::head, "/push/abc", "", 200, "", "<absent>",
         "route;inner;outer;", "13"},
        {"query is not part of the path", bh::verb::get, "/push/abc?x=1", "", 200, "get token=abc",
         "<absent>", "route;inner;outer;", "13"},
        {"nor is a fragment", bh::verb::get, "/push/abc#x?y", "", 200, "get token=abc", "<absent>",
         "route;inner;outer;", "13"},
        {"a query on a plain route", bh::verb::get, "/health?", "", 200, "ok", "<absent>", "", "2"},
        {"absolute form", bh::verb::get, "http://hub.example/push/abc?x=1", "", 200,
         "get token=abc", "<absent>", "route;inner;outer;", "13"},
        {"unlisted method", bh::verb::delete_, "/push/abc", "", 405, "", "GET, HEAD, POST",
         "inner;outer;", "0"},
        {"empty capture", bh::verb::get, "/push/", "", 404, "", "<absent>", "", "0"},
        {"extra segment", bh::verb::get, "/push/a/b", "", 404, "", "<absent>", "", "0"},
        {"rest capture", bh::verb::get, "/files/a/b", "", 200, "files rest=a/b", "<absent>",
         "route;inner;outer;", "14"},
        {"unknown path", bh::verb::get, "/nothing", "", 404, "", "<absent>", "", "0"},
        {"trailing slash is another path", bh::verb::get, "/health/", "", 404, "", "<absent>", "",
         "0"},
        {"plain route", bh::verb::get, "/health", "", 200, "ok", "<absent>", "", "2"},
        {"body at the limit", bh::verb::post, "/small", "abcd", 200, "read abcd", "<absent>", "",
         "9"},
        {"body over the limit", bh::verb::post, "/small", "abcde", 413,
         "The request body is too large.", "<absent>", "", "30"},
    };
    // One service answers all the cases in turn, so nothing of one request may show in the answer
    // to the next.
    auto service = table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = call(service, Call{c.method, c.target, {}, c.body});
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.response_body);
        EXPECT_EQ(header(response, bh::field::allow), c.allow);
        EXPECT_EQ(layers_of(response), c.layers);
        EXPECT_EQ(header(response, bh::field::content_length), c.content_length);
    }
}

TEST(Router, FallbackAnswersUnclaimedPathsThroughItsLayers) {
    Router routes;
    routes.get("/health", answer("ok"));
    Router client;
    // This router has no route, only a fallback. Its layer wraps that fallback and must not spread
    // to the routes it is merged with.
    client.fallback(answer("page")).layer(mark("client"));
    // The order matters: `all` is added after the merge and so wraps the fallback as well as
    // /health. Added before, it would wrap only /health.
    routes.merge(std::move(client)).layer(mark("all"));
    auto service = routes.service();

    // A POST, to show that the fallback is not bound to GET.
    auto page = call(service, Call{bh::verb::post, "/devices/42"});
    EXPECT_EQ(page.body(), "page");
    EXPECT_EQ(layers_of(page), "client;all;");
    auto health = call(service, Call{bh::verb::get, "/health"});
    EXPECT_EQ(health.body(), "ok");
    EXPECT_EQ(layers_of(health), "all;");
}

TEST(Router, CorsAllowsOnlyListedOrigins) {
    Router routes;
    routes.post("/graphql", answer("gql"))
        .layer(cors(Cors{{"app://pelko", "http://app.pelko"},
                         {Method::post},
                         {"content-type", "accept", "authorization"},
                         std::chrono::seconds(600)}));
    auto service = routes.service();
    const std::vector<std::pair<std::string, std::string>> preflight = {
        {"access-control-request-method", "POST"},
        {"access-control-request-headers", "content-type,authorization"}};

    auto with_origin = [&](std::string origin) {
        auto headers = preflight;
        headers.emplace_back("origin", std::move(origin));
        return headers;
    };
    // The route has only POST, so the 200 to this OPTIONS request comes from the layer and not
    // from a handler.
    auto allowed = call(service, Call{bh::verb::options, "/graphql", with_origin("app://pelko")});
    EXPECT_EQ(allowed.result_int(), 200);
    EXPECT_EQ(header(allowed, bh::field::access_control_allow_origin), "app://pelko");
    EXPECT_EQ(header(allowed, bh::field::access_control_max_age), "600");
    EXPECT_EQ(header(allowed, bh::field::access_control_allow_methods), "POST");
    // The whole configured list in its own order, not the two names that the request asked for.
    EXPECT_EQ(header(allowed, bh::field::access_control_allow_headers),
              "content-type,accept,authorization");
    EXPECT_EQ(header(allowed, bh::field::access_control_allow_credentials), "<absent>");

    // An origin must match a listed one exactly: another case, a trailing slash or the word "null"
    // is enough to be refused.
    for (const char* other : {"https://evil.example", "APP://pelko", "app://pelko/", "null"}) {
        SCOPED_TRACE(other);
        auto refused = call(service, Call{bh::verb::options, "/graphql", with_origin(other)});
        EXPECT_EQ(header(refused, bh::field::access_control_allow_origin), "<absent>");
    }

    auto simple = call(service, Call{bh::verb::post, "/graphql", {{"origin", "http://app.pelko"}}});
    EXPECT_EQ(simple.body(), "gql");
    EXPECT_EQ(header(simple, bh::field::access_control_allow_origin), "http://app.pelko");
    // The answer's own fields first, then the layer's, then its length.
    EXPECT_EQ(field_names(simple), "Content-Type,Access-Control-Allow-Origin,Vary,Content-Length");
    EXPECT_EQ(header(simple, bh::field::vary),
              "origin, access-control-request-method, access-control-request-headers");
    // An unlisted origin still gets the handler's answer, only without the field that lets a
    // browser's script read it. Vary stays, so that a cache does not give this answer to a listed
    // origin.
    auto other = call(service, Call{bh::verb::post, "/graphql", {{"origin", "app://elsewhere"}}});
    EXPECT_EQ(field_names(other), "Content-Type,Vary,Content-Length");
}

// A layer that adds to the answer without awaiting it (`on_answer`): what it
// asked for is done once the chain answered, the innermost layer's first,
// also to an answer a layer gave itself, and before the length is set.
TEST(Router, FinishesAskedByLayersRunInnermostFirstBeforeTheLength) {
    const auto asking = [](const char* name) -> Layer {
        return [name](Request& request, const Next& next) {
            // The callback captures nothing and gets its data through the `state` pointer. What it
            // points to must live until the answer is finished; here it is a string literal.
            request.on_answer(
                [](const void* state, const Request&, Response& response) {
                    response.insert("x-layers", static_cast<const char*>(state));
                    // Lengthens the body, so a length set before the callbacks ran would be too
                    // short.
                    response.body() += "!";
                },
                name);
            return next(request);
        };
    };
    const Layer answering = [](Request& request, const Next& next) -> asio::awaitable<Response> {
        // Answers without calling `next`, so `inner` never runs and asks for nothing. Only
        // `outer`, which ran before this layer, has its callback done.
        if (request.path() == "/refused") {
            co_return text(bh::status::forbidden, "no");
        }
        auto answer = next(request).task();
        co_return co_await std::move(answer);
    };
    Router routes;
    // The layer added last is the outermost: `outer` asks first and `inner` after it, yet the
    // callbacks run the other way round.
    routes.get("/health", answer("ok"))
        .get("/refused", answer("never"))
        .layer(asking("inner"))
        .layer(answering)
        .layer(asking("outer"));
    auto service = routes.service();

    // Each callback adds one "!": "ok" becomes "ok!!" of length 4, and the refused "no" gets only
    // one. HEAD loses its body after the length was set and still says 4. The empty 405 grows to
    // "!!".
    const struct {
        bh::verb method;
        const char* target;
        unsigned status;
        const char* layers;
        const char* body;
        const char* length;
    } cases[] = {
        {bh::verb::get, "/health", 200, "inner;outer;", "ok!!", "4"},
        {bh::verb::head, "/health", 200, "inner;outer;", "", "4"},
        {bh::verb::get, "/refused", 403, "outer;", "no!", "3"},
        {bh::verb::post, "/health", 405, "inner;outer;", "!!", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = call(service, Call{c.method, c.target});
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(layers_of(response), c.layers);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(header(response, bh::field::content_length), c.length);
    }
}

// "item <id>", at once or after one round of its executor; the id is read
// after the wait, from the request the router holds for it.
Handler item(bool waits) {
    // The two kinds differ in their return type. The first gives a finished `Reply`, the second a
    // coroutine that must be run to get an answer.
    if (!waits) {
        return [](Request& request) -> Reply {
            return text(bh::status::ok, "item " + std::string(*request.param("id")));
        };
    }
    return [](Request& request) -> asio::awaitable<Response> {
        auto ex = co_await asio::this_coro::executor;
        // Suspends the coroutine once. The id read below is right only if the request is still
        // alive when it resumes.
        co_await asio::post(ex, asio::use_awaitable);
        co_return text(bh::status::ok, "item " + std::string(*request.param("id")));
    };
}

TEST(Router, AnswersGivenAtOnceAreTheAnswersOfTasksWithoutATask) {
    // Hands on the reply of `next` as it is. Being no coroutine, this layer does not turn a ready
    // answer into a task.
    const auto asking = [](Request& request, const Next& next) {
        request.on_answer([](const void*, const Request&,
                             Response& response) { response.insert("x-layers", "asked"); },
                          nullptr);
        return next(request);
    };
    // HEAD gives the length of "item 7", 6, without the body. The DELETE passes the layers but
    // stops at the 405, so the kind of handler makes no difference to it.
    const struct {
        bh::verb method;
        const char* target;
        unsigned status;
        const char* body;
        const char* length;
        bool handled;  // reaches the handler
        bool layered;  // passes the layers (the fallback has none here)
    } requests[] = {
        {bh::verb::get, "/items/7", 200, "item 7", "6", true, true},
        {bh::verb::head, "/items/7", 200, "", "6", true, true},
        {bh::verb::delete_, "/items/7", 405, "", "0", false, true},
        {bh::verb::get, "/none", 404, "", "0", false, false},
    };
    for (const bool waits : {false, true}) {
        for (const bool awaiting_layer : {false, true}) {
            SCOPED_TRACE(std::string(waits ? "waits" : "at once") +
                         (awaiting_layer ? ", awaiting layer" : ""));
            Router routes;
            routes.get("/items/{id}", item(waits)).layer(asking);
            if (awaiting_layer) {
                // Added after `asking`, so it wraps it.
                routes.layer(mark("awaiting"));
            }
            auto service = routes.service();
            for (const auto& r : requests) {
                SCOPED_TRACE(r.target);
                const Call made{r.method, r.target};
                auto response = call(service, made);
                EXPECT_EQ(response.result_int(), r.status);
                EXPECT_EQ(response.body(), r.body);
                EXPECT_EQ(header(response, bh::field::content_length), r.length);
                // What was asked for comes after what an awaiting layer
                // outside added (see on_answer).
                EXPECT_EQ(layers_of(response), !r.layered       ? ""
                                               : awaiting_layer ? "awaiting;asked;"
                                                                : "asked;");
                // Only a chain of plain functions gives its answer without a
                // task, and then the very answer a task would give.
                auto exchange = testing::exchange_for(made);
                // The same request once more, this time asking the service for the reply itself,
                // since `call` gives only the finished response.
                auto reply = service.reply(exchange);
                // A task is needed only where the request really meets something that awaits. With
                // a waiting handler and no awaiting layer, GET /items/7 is not ready but the
                // DELETE is. With both, /none is still ready, as it meets neither.
                const bool at_once = (!awaiting_layer || !r.layered) && (!waits || !r.handled);
                // An assertion that ends the test, because the response is read below only from a
                // reply that is ready. A reply that is not ready is dropped without being awaited.
                ASSERT_EQ(reply.ready(), at_once);
                if (at_once) {
                    EXPECT_EQ(reply.response().result_int(), r.status);
                    EXPECT_EQ(reply.response().body(), r.body);
                    // Names and order of the fields must agree too, so the shorter way may not
                    // skip or reorder a step that adds one.
                    EXPECT_EQ(field_names(reply.response()), field_names(response));
                }
            }
        }
    }
}

}  // namespace
}  // namespace hub::http
