// The metricsAdded stream as a real graphql-ws client sees it on the
// GraphQL socket: items of every device or of one, the device named in
// another UUID form, and the refusals that are a subscription's only
// message.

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
#include "fleet/metrics/feed.hpp"
#include "http/serve.hpp"
#include "routes.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "support/socket_client.hpp"
#include "support/socket_identity.hpp"

namespace hub::fleet::metrics {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using access::AccessError;
using access::AccessKind;
using access::AccessScope;
using access::identity::Identity;
namespace sign_in = access::connection::sign_in;

constexpr std::string_view kNas = "01900000-0000-7000-8000-0000000000d1";
constexpr std::string_view kRouter = "01900000-0000-7000-8000-0000000000d2";
// Between two publications while the client subscribes and reads.
constexpr std::chrono::milliseconds kPublishEvery{20};

// Only the NAS carries a sample, so a router item can be told apart by its empty list as well as
// by its id. Each n moves the instant on by one second, and the remainder keeps the percentage
// between 0 and 99.
MetricsAdded item(std::string_view device, int n) {
    MetricsAdded m;
    m.device_id = std::string(device);
    m.at = Instant{std::chrono::seconds{1'700'000'000 + n}};
    if (device == kNas) {
        m.samples.push_back(MetricSample{MetricKind::CpuPercent, "", double(n % 100)});
    }
    m.readings.at = m.at;
    return m;
}

TEST(MetricsSocket, EachSubscriptionGetsItsDevicesItemsOrItsOneRefusal) {
    auto clock = test::manual_clock();
    const auto feed = feed::Feed::make();
    schema::Dependencies deps;
    deps.config = std::make_shared<hub::config::Config>();
    deps.clock = clock;
    // The schema gets a copy of the feed while the publisher keeps using the local one, so both
    // have to lead to the same subscribers for any item to arrive.
    deps.metrics_feed = feed;
    routes::GraphqlRoute route;
    route.schema = schema::build_schema(std::move(deps));
    route.now = [] { return std::chrono::system_clock::now(); };
    route.identify_socket = test_support::login_or_builder(clock);
    // Every token counts as existing, so a refusal seen by the client does not come from this
    // lookup.
    route.token_exists = [](const pg::Uuid&) -> asio::awaitable<std::expected<bool, AccessError>> {
        co_return true;
    };
    http::testing::Server server(routes::routes(std::move(route)).service(), 2);

    // The client subscribes at its own pace: publish until it is done.
    std::atomic<bool> done{false};
    // Even numbers go to the NAS and odd ones to the router, so each device has an item about
    // every 40 ms. The thread uses feed and done by reference and must be joined before they go
    // out of scope.
    std::thread publisher([&] {
        for (int n = 0; !done; ++n) {
            feed.publish(item(n % 2 == 0 ? kNas : kRouter, n));
            std::this_thread::sleep_for(kPublishEvery);
        }
    });
    const json::object seen =
        test_support::run_node_client("hub/test/fleet/metrics/socket_client.mjs", server.port());
    // Stopping and joining come before the first ASSERT, which returns from the test when it
    // fails: destroying a thread that is still joinable would end the whole program.
    done = true;
    publisher.join();

    ASSERT_FALSE(seen.contains("timeout") || seen.contains("unreadable")) << json::serialize(seen);
    bool nas = false;
    bool router = false;
    // How many items arrive, and from which device first, depends on timing, so the test only asks
    // that both devices turn up.
    for (const auto& m : seen.at("all").as_array()) {
        nas = nas || m.at("deviceId").as_string() == kNas;
        router = router || m.at("deviceId").as_string() == kRouter;
        if (m.at("deviceId").as_string() == kRouter) {
            EXPECT_TRUE(m.at("samples").as_array().empty());
        }
    }
    EXPECT_TRUE(nas && router) << json::serialize(seen.at("all"));
    // Router items were published all the while, so a filter that failed to recognise either form
    // of the id and let everything through would show up here.
    for (const char* named : {"upper", "plain"}) {
        for (const auto& m : seen.at(named).as_array()) {
            EXPECT_EQ(m.at("deviceId").as_string(), kNas) << named;
            EXPECT_EQ(json::serialize(m.at("samples").as_array().at(0).at("kind")),
                      "\"CPU_PERCENT\"");
        }
    }
    // The whole list is compared as text, so it must hold exactly one message with one error, and
    // the order of the members counts too.
    EXPECT_EQ(
        json::serialize(seen.at("bad")),
        R"([{"errors":[{"message":"Some input is not valid.","extensions":{"code":"VALIDATION","fields":[{"field":"deviceId","message":"That id is not valid."}]}}]}])");
    EXPECT_EQ(
        json::serialize(seen.at("builder")),
        R"([{"errors":[{"message":"A builder token may only claim and report build jobs.","extensions":{"code":"FORBIDDEN"}}]}])");
}

}  // namespace
}  // namespace hub::fleet::metrics
