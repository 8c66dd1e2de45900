#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <future>

#include "fleet/access/connection/connection.hpp"
#include "fleet/access/listen/harness.hpp"
#include "http/serve.hpp"
#include "http/test_schema.hpp"
#include "routes.hpp"
#include "support/socket_client.hpp"
#include "testing/memory.hpp"

namespace hub::fleet::access::connection {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// Tokens the test identity knows: "good-token" for a day, "expiring" for a
// moment, "revoked" that the re-check no longer finds, "db-down" whose
// lookup fails.
asio::awaitable<std::expected<std::optional<sign_in::SocketIdentity>, AccessError>> identify(
    std::string token, bool, Time now) {
    if (token == "db-down") {
        co_return std::unexpected(AccessError{AccessError::Kind::Unreachable, "test"});
    }
    if (token != "good-token" && token != "expiring" && token != "revoked") {
        co_return std::nullopt;
    }
    sign_in::SocketIdentity who;
    who.expires = token == "expiring" ? now + milliseconds(300) : now + std::chrono::hours(24);
    who.token.bytes[0] = token == "revoked" ? 2 : 1;
    who.data.set(http::testing::Caller{"tester"});
    co_return who;
}

asio::awaitable<std::expected<bool, AccessError>> exists(const pg::Uuid& token) {
    co_return token.bytes[0] != 2;
}

routes::GraphqlRoute route() {
    routes::GraphqlRoute route;
    route.schema = http::testing::test_schema();
    route.now = [] { return std::chrono::system_clock::now(); };
    route.identify_socket = identify;
    route.token_exists = exists;
    route.socket_recheck = milliseconds(200);
    route.socket_init_window = milliseconds(300);
    return route;
}

struct Case {
    const char* scenario;
    json::object expected;  // members the client must have seen, compared exactly
};

TEST(GraphqlSocket, ClosesWithTheFixedCodes) {
    // Two I/O threads, as the hub serves.
    http::testing::Server server(routes::routes(route()).service(), 2);
    auto ack = json::array{"connection_ack"};
    const std::vector<Case> cases = {
        {"other-subprotocol",
         {{"status", 400}, {"body", "Use the graphql-transport-ws subprotocol."}}},
        {"no-subprotocol",
         {{"status", 400}, {"body", "Use the graphql-transport-ws subprotocol."}}},
        {"among-others",
         {{"protocol", "graphql-transport-ws"},
          {"messages", json::array{"connection_ack", "next", "complete"}},
          {"code", 4400},
          {"reason", "Invalid message"}}},
        {"no-init", {{"code", 4408}, {"reason", "Connection initialisation timeout"}}},
        {"second-init",
         {{"messages", ack}, {"code", 4429}, {"reason", "Too many initialisation requests"}}},
        {"subscribe-first", {{"code", 4401}, {"reason", "Unauthorized"}}},
        {"not-json", {{"code", 4400}, {"reason", "Invalid message"}}},
        {"largest-message", {{"code", 4400}, {"reason", "Invalid message"}}},
        {"too-large", {{"code", 1008}, {"reason", "Message refused"}}},
        {"unknown-token", {{"messages", json::array{}}, {"code", 4403}, {"reason", "Forbidden"}}},
        {"not-bearer", {{"messages", json::array{}}, {"code", 4403}, {"reason", "Forbidden"}}},
        {"lower-case-bearer", {{"messages", ack}, {"code", 4400}}},
        {"token:db-down", {{"code", 1011}, {"reason", "Sign-in cannot be checked"}}},
        {"token:expiring", {{"messages", ack}, {"code", 4403}, {"reason", "Forbidden"}}},
        {"token:revoked", {{"messages", ack}, {"code", 4403}, {"reason", "Forbidden"}}},
        {"duplicate-id", {{"code", 4409}, {"reason", "Subscriber already exists"}}},
        {"reuse-after-complete",
         {{"messages", json::array{"connection_ack", "next", "complete", "next", "complete"}},
          {"code", 4400}}},
        {"operations",
         {{"messages", json::array{"connection_ack", "pong"}},
          {"code", 1008},
          {"reason", "Too many operations"}}},
        {"graphql-ws-client",
         {{"results",
           json::array{json::object{{"hello", "world"}, {"caller", "tester"}}, 1, 2, 3}}}},
    };
    // Each client is its own node process; run them side by side.
    std::vector<std::future<json::object>> seen;
    for (const auto& c : cases) {
        seen.push_back(std::async(std::launch::async, test_support::run_socket_client,
                                  server.port(), std::string(c.scenario)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].scenario);
        auto got = seen[i].get();
        for (const auto& [key, value] : cases[i].expected) {
            const auto* have = got.if_contains(key);
            EXPECT_TRUE(have != nullptr && *have == value) << key << ": " << json::serialize(got);
        }
    }
}

// Secrets written inline or sent as variables over the socket are nowhere
// in the hub's memory once answered: not in the message texts, what was
// parsed of them, nor the request and document made from them.
TEST(GraphqlSocket, LeavesNoCopyOfAMessagesSecretOnceAnswered) {
    using pelko::testing::copies_in_memory;
    namespace websocket = boost::beast::websocket;
    const std::string masked = pelko::testing::masked_marker(40);
    http::testing::Server server(routes::routes(route()).service(), 2);
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(),
                         resolver.resolve("127.0.0.1", std::to_string(server.port())));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(boost::beast::http::field::sec_websocket_protocol, "graphql-transport-ws");
    }));
    ws.handshake("127.0.0.1", "/graphql");
    ws.text(true);
    auto read_type = [&ws]() {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        auto v = json::parse(boost::beast::buffers_to_string(buffer.data()));
        return std::string(v.at("type").as_string());
    };
    ws.write(boost::asio::buffer(std::string(
        R"({"type":"connection_init","payload":{"authorization":"Bearer good-token"}})")));
    ASSERT_EQ(read_type(), "connection_ack");
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"inline", R"({"type":"subscribe","id":"1","payload":{"query":"{ hello(secret: \")",
         R"(\") }"}})"},
        {"a variable",
         R"({"type":"subscribe","id":"2","payload":{"query":"query($v: String) { hello }",)"
         R"("variables":{"v":")",
         R"("}}})"},
        {"a valid query beside a variable",
         R"({"type":"subscribe","id":"3","payload":{"query":"query($v: String) { hello caller }",)"
         R"("variables":{"w":")",
         R"("}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        text.reserve(c.before.size() + masked.size() + c.after.size());
        text += c.before;
        pelko::testing::append_unmasked(text, masked);
        text += c.after;
        ws.write(boost::asio::buffer(text));
        explicit_bzero(text.data(), text.capacity());
        const auto answered = read_type();
        EXPECT_TRUE(answered == "error" || answered == "next") << answered;
        if (answered == "next") {
            EXPECT_EQ(read_type(), "complete");
        }
        // The socket's own read buffer holds the last message until the
        // next one overwrites it.
        ws.write(boost::asio::buffer(R"({"type":"ping","payload":{"pad":")" +
                                     std::string(text.size(), 'x') + R"("}})"));
        EXPECT_EQ(read_type(), "pong");
        EXPECT_EQ(copies_in_memory(masked), 0u);
    }
    ws.close(websocket::close_code::normal);
    EXPECT_EQ(copies_in_memory(masked), 0u);
}

// Every slot of a listening hub held by sockets over TLS, one signed in and
// the rest not: a plain request is answered, taking the slot of the
// signed-out socket that waited longest, which is closed as at the end of
// its window; the one signed in and the younger signed-out one stay.
TEST(GraphqlSocket, GivesTheLongestWaitingSignedOutSocketsSlotToANewConnection) {
    namespace fs = std::filesystem;
    const fs::path dir = listen_test::temp_folder("pelko-crowd");
    auto crowded = route();
    crowded.socket_init_window = std::chrono::seconds(10);
    const auto service = routes::routes(std::move(crowded)).service();
    listen_test::Hub::Options o;
    o.tls = listen_test::make_certificate(dir, "hub");
    o.limits.connections = 3;
    o.lanes = 2;
    o.router = [service](http::Exchange& exchange) { return service.reply(exchange); };
    listen_test::Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto seen = test_support::run_node_client(
        "hub/test/fleet/access/connection/crowd_client.mjs", hub.endpoint.port(), " 2");
    fs::remove_all(dir);
    EXPECT_FALSE(seen.contains("timeout")) << json::serialize(seen);
    const json::object request{{"status", 200}, {"body", "ok"}};
    EXPECT_EQ(seen.at("request"), request) << json::serialize(seen);
    const auto& signed_out = seen.at("signedOut").as_array();
    ASSERT_EQ(signed_out.size(), 2u) << json::serialize(seen);
    const json::object displaced{{"code", 4408}, {"reason", "Connection initialisation timeout"}};
    EXPECT_EQ(signed_out[0], displaced) << json::serialize(seen);
    EXPECT_EQ(signed_out[1], json::object{}) << "still open: " << json::serialize(seen);
    EXPECT_EQ(seen.at("signedIn"),
              (json::object{{"messages", json::array{"connection_ack", "pong"}}}))
        << json::serialize(seen);
}

// The identity of "good-token", found only once a newer connection (the
// plain request on `hub`, with every slot held) has taken this socket's
// offered slot and given it back: the displacement reaches the socket's
// strand, which this lookup holds until then, before the lookup's own end
// does, and the socket is counted again in the room the newer one left.
asio::awaitable<std::expected<std::optional<sign_in::SocketIdentity>, AccessError>>
displaced_as_admitted(listen_test::Hub* hub, std::string token, bool from_cookie, Time now) {
    listen_test::Client newer(hub->endpoint);
    EXPECT_TRUE(newer.send(listen_test::get("/health")));
    EXPECT_TRUE(newer.read_all().ends_with("\r\n\r\nok"));
    // Its slot is given back a moment after its client read the answer's
    // end; a lookup that ended before would find every slot held, and the
    // socket would end as displaced.
    EXPECT_TRUE(listen_test::eventually([hub] { return hub->in_use() == 0; }));
    auto ex = co_await asio::this_coro::executor;
    co_await boost::asio::post(ex, asio::use_awaitable);
    std::string known = token == "displaced" ? std::string("good-token") : token;
    auto found = identify(std::move(known), from_cookie, now);
    co_return co_await std::move(found);
}

// A socket displaced just as its sign-in is admitted stays open, signed
// in; the hub's stop still outranks that displacement and closes it with
// 1001 before the drain's limit.
TEST(GraphqlSocket, ClosesAtTheStopThoughDisplacedAsItWasAdmitted) {
    namespace websocket = boost::beast::websocket;
    auto listening = std::make_shared<listen_test::Hub*>(nullptr);
    auto displacing = route();
    displacing.socket_init_window = std::chrono::seconds(10);
    displacing.identify_socket = [listening](std::string token, bool from_cookie, Time now) {
        return displaced_as_admitted(*listening, std::move(token), from_cookie, now);
    };
    const auto service = routes::routes(std::move(displacing)).service();
    listen_test::Hub::Options o;
    o.limits.connections = 1;
    o.drain = std::chrono::seconds(2);
    o.router = [service](http::Exchange& exchange) { return service.reply(exchange); };
    listen_test::Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    *listening = &hub;

    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect(hub.endpoint);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(boost::beast::http::field::sec_websocket_protocol, "graphql-transport-ws");
    }));
    ws.handshake("127.0.0.1", "/graphql");
    ws.text(true);
    // The next message's type, its read's error in brackets, or "(none)"
    // when nothing came within the patience of a stalled test.
    auto read_type = [&ws, &io]() -> std::string {
        boost::beast::flat_buffer buffer;
        std::optional<boost::system::error_code> read;
        ws.async_read(buffer, [&read](boost::system::error_code ec, std::size_t) { read = ec; });
        io.restart();
        io.run_for(std::chrono::seconds(10));
        if (!read) {
            ws.next_layer().close();
            io.restart();
            io.run();
            return "(none)";
        }
        if (*read) {
            return "(" + read->message() + ")";
        }
        auto v = json::parse(boost::beast::buffers_to_string(buffer.data()));
        return std::string(v.at("type").as_string());
    };
    ws.write(boost::asio::buffer(std::string(
        R"({"type":"connection_init","payload":{"authorization":"Bearer displaced"}})")));
    // Signed in: acknowledged, and the socket answers a ping.
    ASSERT_EQ(read_type(), "connection_ack");
    ws.write(boost::asio::buffer(std::string(R"({"type":"ping"})")));
    ASSERT_EQ(read_type(), "pong");

    auto stopped = std::async(std::launch::async, [&hub] { hub.stop(); });
    EXPECT_EQ(read_type(),
              "(" + boost::system::error_code(websocket::error::closed).message() + ")");
    EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
    stopped.get();
}

}  // namespace
}  // namespace hub::fleet::access::connection
