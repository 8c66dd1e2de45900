// The vpnChanged stream as a real graphql-ws client sees it on the GraphQL
// socket: only pictures published after it subscribed, each under the
// field's alias; and a builder token's one refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "config.hpp"
#include "fleet/access/connection/connection.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/vpn/feed.hpp"
#include "http/serve.hpp"
#include "routes.hpp"
#include "scalars.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "support/socket_client.hpp"
#include "support/socket_identity.hpp"

namespace hub::fleet::vpn {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using access::AccessError;
using access::AccessKind;
using access::AccessScope;
using access::identity::Identity;
namespace sign_in = access::connection::sign_in;

// Between two publications while the client subscribes and reads.
constexpr std::chrono::milliseconds kPublishEvery{20};

// Pictures differ in read_at alone, one second for each step of n, so readAt tells which one
// arrived. picture(0) was read at 1'700'000'000 seconds, which is 2023-11-14T22:13:20 UTC, the
// text compared below.
model::Picture picture(int n) {
    model::Picture p;
    p.hub.key = "nodekey:hub";
    p.hub.name = "hub";
    p.hub.address = *scalars::parse_ip("100.64.0.1");
    p.read_at = clock::Instant{std::chrono::seconds{1'700'000'000 + n}};
    return p;
}

TEST(VpnSocket, ASubscriberGetsOnlyPicturesPublishedAfterItBeganUnderItsAlias) {
    auto clock = test::manual_clock();
    const auto feed = feed::Feed::make();
    // Held before anyone subscribes: no subscriber ever receives it.
    feed.publish(picture(0));
    schema::Dependencies deps;
    deps.config = std::make_shared<hub::config::Config>();
    deps.clock = clock;
    // The schema gets its own copy of the feed while the publisher thread goes on using this one,
    // so the test depends on both copies reaching the same subscribers.
    deps.vpn_feed = feed;
    routes::GraphqlRoute route;
    route.schema = schema::build_schema(std::move(deps));
    route.now = [] { return std::chrono::system_clock::now(); };
    route.identify_socket = test_support::login_or_builder(clock);
    route.token_exists = [](const pg::Uuid&) -> asio::awaitable<std::expected<bool, AccessError>> {
        co_return true;
    };
    http::testing::Server server(routes::routes(std::move(route)).service(), 2);

    // The moment at which the client subscribes is unknown, so pictures are published until it has
    // finished. Counting starts at 1 so that none of them repeats the time of the held picture.
    // The flag is atomic because two threads use it.
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int n = 1; !done; ++n) {
            feed.publish(picture(n));
            std::this_thread::sleep_for(kPublishEvery);
        }
    });
    const json::object seen =
        test_support::run_node_client("hub/test/fleet/vpn/socket_client.mjs", server.port());
    // The thread is joined before the first ASSERT, which returns from the test on failure;
    // destroying a std::thread that is still joinable would end the whole program.
    done = true;
    publisher.join();

    ASSERT_FALSE(seen.contains("timeout") || seen.contains("unreadable")) << json::serialize(seen);
    const auto& first = seen.at("pictures").as_array().at(0).as_object();
    ASSERT_TRUE(first.contains("picture")) << json::serialize(first);
    EXPECT_NE(first.at("picture").at("readAt"), "2023-11-14T22:13:20+00:00")
        << "the picture held when the subscription began";
    // picture() also sets the hub's key and address, so the lone name shows that the answer is cut
    // to the selected fields.
    EXPECT_EQ(json::serialize(first.at("picture").at("hub")), R"({"name":"hub"})");
    // Comparing the whole array shows that the builder got this one message and nothing after it.
    EXPECT_EQ(
        json::serialize(seen.at("builder")),
        R"([{"errors":[{"message":"A builder token may only claim and report build jobs.","extensions":{"code":"FORBIDDEN"}}]}])");
}

}  // namespace
}  // namespace hub::fleet::vpn
