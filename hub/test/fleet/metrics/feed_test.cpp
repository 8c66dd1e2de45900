// The metrics feed: what a subscriber sees of the items published after it
// subscribed, and what one that stopped reading is told.

#include "fleet/metrics/feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::metrics::feed {
namespace {

MetricsAdded item(int n) {
    MetricsAdded m;
    m.device_id = "01900000-0000-7000-8000-0000000000d1";
    m.at = Instant{std::chrono::seconds{1'700'000'000 + n}};
    m.samples.push_back(MetricSample{MetricKind::CpuPercent, "", double(n)});
    return m;
}

// The values read until the receiver is up to date; a lag report as -missed.
std::vector<double> drain(Receiver& r) {
    std::vector<double> out;
    while (auto got = r.try_recv()) {
        if (!*got) {
            const auto* lag = std::get_if<runtime::Lagged>(&got->error());
            out.push_back(lag != nullptr ? -double(lag->missed) : -1e9);
            if (lag == nullptr) {
                break;
            }
            continue;
        }
        out.push_back((*got)->samples.front().value);
    }
    return out;
}

TEST(Feed, OnlyItemsAfterSubscribingReachEachSubscriberInOrder) {
    const Feed feed = Feed::make();
    feed.publish(item(1));  // nobody listens: dropped
    Receiver a = feed.subscribe();
    feed.publish(item(2));
    Receiver b = feed.subscribe();
    feed.publish(item(3));
    feed.publish(item(4));
    EXPECT_EQ(drain(a), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(drain(b), (std::vector<double>{3, 4}));
}

TEST(Feed, ASubscriberThatStopsReadingLosesTheOldestAndIsTold) {
    const Feed feed = Feed::make();
    Receiver idle = feed.subscribe();
    for (int n = 0; n < 300; ++n) {
        feed.publish(item(n));
    }
    std::vector<double> want{-44};
    for (int n = 44; n < 300; ++n) {
        want.push_back(n);
    }
    EXPECT_EQ(drain(idle), want);
}

TEST(Feed, SubscribersSeeTheEndOnceEveryCopyIsGone) {
    std::optional<Receiver> r;
    {
        const Feed feed = Feed::make();
        const Feed copy = feed;  // NOLINT: copies share the channel
        r.emplace(copy.subscribe());
        feed.publish(item(7));
    }
    auto last = r->try_recv();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->samples.front().value, 7);
    auto end = r->try_recv();
    ASSERT_TRUE(end && !*end);
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(end->error()));
}

}  // namespace
}  // namespace hub::fleet::metrics::feed
