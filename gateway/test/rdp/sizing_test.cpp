// The desktop sizes asked of an RDP device and the one pending request
// while the hub's display changes.

#include "rdp/sizing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gateway::rdp::sizing;
using namespace std::chrono_literals;

TEST(RdpSizing, ScreenForTheHubDisplay) {
    struct Case {
        std::uint32_t w, h;
        Size want;
    };
    const Case cases[] = {
        {1365, 100, {1364, 200}}, {10000, 10000, {8192, 8192}}, {1920, 1080, {1920, 1080}},
        {0, 0, {200, 200}},       {201, 8193, {200, 8192}},     {4294967295u, 1, {8192, 200}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen_for(c.w, c.h), c.want) << c.w << "x" << c.h;
    }
}

TEST(RdpSizing, ABurstOfChangesGivesOneRequestAfterTheLast) {
    ViewRequests r;
    r.view_changed(800, 600, 0ms);
    r.view_changed(900, 700, 100ms);
    r.view_changed(1001, 700, 200ms);
    EXPECT_EQ(r.due(1024, 768, 499ms), std::nullopt);
    EXPECT_EQ(r.due(1024, 768, 500ms), (Size{1000, 700}));
    r.clear();
    EXPECT_EQ(r.due(1024, 768, 10s), std::nullopt);
}

TEST(RdpSizing, TheCurrentSizeIsNotAskedFor) {
    ViewRequests r;
    r.view_changed(1024, 768, 0ms);
    EXPECT_EQ(r.due(1024, 768, 1s), std::nullopt);
    EXPECT_EQ(r.when(), std::nullopt);
}

TEST(RdpSizing, AnAskThatCouldNotBeMadeIsRetriedFiveTimes) {
    ViewRequests r;
    r.view_changed(800, 600, 0ms);
    Since now = 300ms;
    int asks = 0;
    while (r.due(1024, 768, now)) {
        ++asks;
        r.not_asked(now);
        if (!r.when()) {
            break;
        }
        EXPECT_EQ(*r.when(), now + 1s);
        now = *r.when();
    }
    EXPECT_EQ(asks, 6);  // the first and five more
    EXPECT_EQ(r.when(), std::nullopt);
}

}  // namespace
