// The `metricsAdded` stream through the schema: which items a subscriber
// gets with and without a device, in which id forms a device may be named,
// and the refusals that are a stream's only response.

#include "fleet/metrics/graphql/live.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/metrics/feed.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "support/streams.hpp"
#include "testing/async.hpp"

namespace hub::fleet::metrics::graphql {
namespace {

namespace asio = boost::asio;
using test_support::poll_into;
using test_support::text_of;
namespace json = boost::json;
namespace gql = ::graphql;
using access::AccessKind;
using access::AccessScope;
using access::identity::Identity;

// The two ids differ only in their last digit, so a filter that compared less than the whole id
// would mix them up. This lower-case form with hyphens is also the one that answers use.
constexpr std::string_view kNas = "01900000-0000-7000-8000-0000000000d1";
constexpr std::string_view kRouter = "01900000-0000-7000-8000-0000000000d2";
// Bounds the loop in attach(), so that a stream that never receives an item fails a check instead
// of spinning forever.
constexpr int kSyncRounds = 1000;
// 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20 UTC, the time written out in the
// expected answers.
const Instant kAt{std::chrono::seconds{1'700'000'000}};

// The value goes into both the sample list and the summary readings, so a query may select either
// and find the same number.
MetricsAdded added(std::string_view device, double cpu) {
    MetricsAdded m;
    m.device_id = std::string(device);
    m.at = kAt;
    m.samples.push_back(MetricSample{MetricKind::CpuPercent, "", cpu});
    m.readings.at = kAt;
    m.readings.cpu_percent = cpu;
    return m;
}

// Builds the schema on a feed and a clock that the test also holds: what a test publishes on feed_
// reaches the streams it opened through schema_. Only the config, the clock and the feed are
// supplied, which is enough for this subscription.
class MetricsStream : public ::testing::Test {
  protected:
    MetricsStream() {
        schema::Dependencies deps;
        deps.config = std::make_shared<hub::config::Config>();
        deps.clock = clock_;
        deps.metrics_feed = feed_;
        schema_ = schema::build_schema(std::move(deps));
    }

    // Defaults to a login with write access; only the refusal test passes another scope and kind.
    gql::ResponseStream open(std::string query, AccessScope scope = AccessScope::Write,
                             AccessKind kind = AccessKind::Login) {
        return test_support::open_stream(schema_, *clock_, std::move(query), scope, kind);
    }

    // Polls once and returns when the stream is on the feed: publishes a
    // sync item of `device` until one arrives, then takes the ones
    // published after it.
    asio::awaitable<void> attach(gql::ResponseStream& stream, std::string_view device) {
        // The outer optional says whether the poll has finished, the inner one whether it brought
        // a response or the end of the stream.
        std::optional<std::optional<gql::Response>> first;
        auto ex = co_await asio::this_coro::executor;
        // The poll runs beside this coroutine and writes to first through a pointer. Awaiting it
        // here would block, since nothing would be published in the meantime.
        asio::co_spawn(ex, poll_into(&stream, &first), asio::detached);
        int published = 0;
        while (!first && published < kSyncRounds) {
            // The feed does not keep items for later subscribers, so one publication might come
            // too early; hence the repetition. The value -1 is used by no test, so a stray sync
            // item is easy to recognise.
            feed_.publish(added(device, -1));
            ++published;
            // Gives way to the executor once, which lets the poll make progress; without it the
            // loop would run to its limit with the stream never resumed.
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(first.has_value() && first->has_value());
        // Starts at 1 because the poll above has already taken one item. Sync items left in the
        // stream would come ahead of those the test publishes.
        for (int seen = 1; seen < published; ++seen) {
            auto next = co_await stream.next();
            EXPECT_TRUE(next && next->errors.empty()) << text_of(next);
        }
    }

    std::shared_ptr<test::ManualClock> clock_ = test::manual_clock();
    feed::Feed feed_ = feed::Feed::make();
    gql::Schema schema_;
};

TEST_F(MetricsStream, WithoutADeviceEveryDevicesItemsArrive) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { metricsAdded { deviceId samples { value } } }");
        // Without a filter the sync items of either device get through.
        co_await attach(stream, kRouter);
        feed_.publish(added(kNas, 1));
        feed_.publish(added(kRouter, 2));
        auto nas = co_await stream.next();
        // Boost.JSON writes a double in exponent form, so 1 appears as 1E0; the expected texts in
        // these tests follow that.
        EXPECT_EQ(text_of(nas), std::string(R"({"data":{"metricsAdded":{"deviceId":")") +
                                    std::string(kNas) + R"(","samples":[{"value":1E0}]}}})");
        auto router = co_await stream.next();
        EXPECT_NE(text_of(router).find(kRouter), std::string::npos) << text_of(router);
    });
}

// The forms are upper case, without hyphens, in braces and as a URN. Each names the same device,
// and the answer gives its id in the canonical form whichever was asked for.
TEST_F(MetricsStream, ADeviceNamedInAnyUuidFormGetsOnlyItsItems) {
    for (const char* form :
         {"01900000-0000-7000-8000-0000000000D1", "019000000000700080000000000000d1",
          "{01900000-0000-7000-8000-0000000000d1}",
          "urn:uuid:01900000-0000-7000-8000-0000000000d1"}) {
        pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
            auto stream = open(std::string("subscription { m: metricsAdded(deviceId: \"") + form +
                               "\") { deviceId at samples { kind label value } readings { "
                               "cpuPercent } } }");
            // Has to use the device that is subscribed to: sync items of another would be filtered
            // out and attach() would fail.
            co_await attach(stream, kNas);
            // The other device's item goes first, so if the filter let it through it would be the
            // next one read, with value 5 instead of 7.
            feed_.publish(added(kRouter, 5));
            feed_.publish(added(kNas, 7));
            auto got = co_await stream.next();
            EXPECT_EQ(
                text_of(got),
                std::string(R"({"data":{"m":{"deviceId":")") + std::string(kNas) +
                    R"(","at":"2023-11-14T22:13:20+00:00","samples":[{"kind":"CPU_PERCENT","label":"","value":7E0}],"readings":{"cpuPercent":7E0}}}})")
                << form;
        });
    }
}

TEST_F(MetricsStream, AnItemWithoutSamplesArrivesWithItsEmptySummary) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open(
            "subscription { metricsAdded { __typename at samples { value } "
            "readings { at cpuPercent otherDrives } } }");
        co_await attach(stream, kNas);
        MetricsAdded bare;
        bare.device_id = std::string(kNas);
        // 30 seconds after kAt, so the expected time ends in 22:13:50 and cannot be confused with
        // a sync item's.
        bare.at = kAt + std::chrono::seconds{30};
        bare.readings.at = bare.at;
        feed_.publish(bare);
        auto got = co_await stream.next();
        EXPECT_EQ(
            text_of(got),
            R"({"data":{"metricsAdded":{"__typename":"MetricsAdded","at":"2023-11-14T22:13:50+00:00","samples":[],"readings":{"at":"2023-11-14T22:13:50+00:00","cpuPercent":null,"otherDrives":0}}}})");
    });
}

// Polls by hand instead of calling attach(), because sync items would hide whether the early one
// had been delivered.
TEST_F(MetricsStream, ItemsPublishedBeforeSubscribingNeverArrive) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        feed_.publish(added(kNas, 99));
        auto stream = open("subscription { metricsAdded { samples { value } } }");
        std::optional<std::optional<gql::Response>> first;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, poll_into(&stream, &first), asio::detached);
        // Ten turns of the executor give the stream time to subscribe and to deliver the old item
        // if it held one. They also put it on the feed before the item with value 3 is published.
        for (int i = 0; i < 10; ++i) {
            co_await asio::post(ex, asio::use_awaitable);
        }
        EXPECT_FALSE(first.has_value());
        feed_.publish(added(kNas, 3));
        while (!first) {
            co_await asio::post(ex, asio::use_awaitable);
        }
        EXPECT_EQ(text_of(*first), R"({"data":{"metricsAdded":{"samples":[{"value":3E0}]}}})");
    });
}

TEST_F(MetricsStream, ASubscriberThatFellBehindGoesOnWithTheOldestHeld) {
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        auto stream = open("subscription { metricsAdded { samples { value } } }");
        co_await attach(stream, kNas);
        // The loop never suspends, so the stream cannot read in between and its buffer overflows.
        for (int n = 0; n < 300; ++n) {
            feed_.publish(added(kNas, n));
        }
        auto got = co_await stream.next();
        // The next item is 44: of the values 0 to 299 the first 44 are gone and the last 256 are
        // held, 300 - 256 = 44. The stream neither ends nor reports an error.
        EXPECT_EQ(text_of(got), R"({"data":{"metricsAdded":{"samples":[{"value":4.4E1}]}}})");
    });
}

// One subscription names an id that cannot be parsed, the other comes from a builder token. Both
// streams do open; the refusal arrives as their first response.
TEST_F(MetricsStream, AStartRefusalIsTheOnlyResponse) {
    struct Case {
        std::string query;
        AccessScope scope;
        AccessKind kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"subscription { metricsAdded(deviceId: \"abc\") { at } }", AccessScope::Write,
         AccessKind::Login,
         R"({"message":"Some input is not valid.","locations":[{"line":1,"column":16}],"path":["metricsAdded"],"extensions":{"code":"VALIDATION","fields":[{"field":"deviceId","message":"That id is not valid."}]}})"},
        {"subscription { metricsAdded { at } }", AccessScope::Builder, AccessKind::Builder,
         "A builder token may only claim and report build jobs."},
    };
    pelko::testing::run_async([&](auto) -> asio::awaitable<void> {
        for (const Case& c : cases) {
            auto stream = open(c.query, c.scope, c.kind);
            auto first = co_await stream.next();
            const std::string text = text_of(first);
            // Searched for as a part of the response, since the second case gives only the message
            // and not the error object around it.
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            auto ended = co_await stream.next();
            // An empty optional is the end of the stream, so a client is not left waiting after a
            // refusal.
            EXPECT_FALSE(ended.has_value()) << text_of(ended);
        }
    });
}

}  // namespace
}  // namespace hub::fleet::metrics::graphql
