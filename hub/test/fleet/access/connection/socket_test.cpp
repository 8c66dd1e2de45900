#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <future>

#include "fleet/access/connection/connection.hpp"
#include "http/serve.hpp"
#include "http/test_schema.hpp"
#include "routes.hpp"
#include "support/socket_client.hpp"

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

}  // namespace
}  // namespace hub::fleet::access::connection
