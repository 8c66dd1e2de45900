// The agent routes' limits without the network: the refusal throttle, the
// turns, the bearer reader and the rows a batch's points become.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "fleet/metrics/ingest/credential.hpp"
#include "fleet/metrics/ingest/refusals.hpp"
#include "fleet/metrics/ingest/samples.hpp"
#include "fleet/metrics/ingest/turns.hpp"

namespace hub::fleet::metrics::ingest {
namespace {

using namespace std::chrono_literals;
namespace points = agent_core::points;

// Times are passed in as offsets from this instant, so no test has to wait.
const Instant kStart{std::chrono::seconds{1'700'000'000}};

// The number becomes the last octet, so it must stay within 0 to 255; make_address throws on
// anything else.
Address host(int n) {
    return boost::asio::ip::make_address("198.51.100." + std::to_string(n));
}

// Route and code stay the same, so only the address and the device can change the throttle's
// answer.
RefusedRequest from(int n, std::optional<DeviceId> device = std::nullopt) {
    return RefusedRequest{host(n), device, AgentRoute::Push, RefusalCode::TokenRefused};
}

TEST(Throttle, OneEventAMinutePerAddressOrDevice) {
    Throttle t;
    // The minute ends at exactly 60 seconds: 59 is still throttled, 60 is due and starts a new
    // minute.
    EXPECT_TRUE(t.due(from(1), kStart).event);
    EXPECT_FALSE(t.due(from(1), kStart + 59s).event);
    EXPECT_TRUE(t.due(from(1), kStart + 60s).event);
    // A clock that went back forgets what it saw after.
    EXPECT_TRUE(t.due(from(1), kStart + 30s).event);

    const DeviceId device = DeviceId::make();
    EXPECT_TRUE(t.due(from(2, device), kStart).event);
    // The device alone decides, and the addresses keep their minute.
    EXPECT_FALSE(t.due(from(3, device), kStart + 10s).event);
    // Both addresses are still due, because the refusals that named a device did not use up their
    // minute.
    EXPECT_TRUE(t.due(from(2), kStart + 10s).event);
    EXPECT_TRUE(t.due(from(3), kStart + 10s).event);
    // The throttled refusal at 10s did not extend the device's minute, which still runs from its
    // event at 0s.
    EXPECT_TRUE(t.due(from(2, device), kStart + 60s).event);
}

TEST(Throttle, SixtyFourAddressesAMinuteThenASummaryOfTheRest) {
    Throttle t;
    // Fills all 64 places at one instant, so none of them frees up before the checks below, which
    // end at 62s.
    for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(t.due(from(i), kStart).event);
    }
    // Left out: a 65th address, a repeat of it, and another new one.
    EXPECT_FALSE(t.due(from(100), kStart + 1s).event);
    // A left-out address is not remembered, so its repeat counts again: 100 twice and 101 once
    // make the 3 below.
    EXPECT_FALSE(t.due(from(100), kStart + 2s).event);
    // Held addresses are throttled, not left out.
    EXPECT_FALSE(t.due(from(5), kStart + 3s).event);
    Due d = t.due(from(101), kStart + 4s);
    EXPECT_FALSE(d.event);
    // The count is handed out only with the summary; until then it stays in the throttle.
    EXPECT_FALSE(d.left_out);
    EXPECT_EQ(t.left_out, 3u);
    // The summary's minute runs from the first refusal left out, at 1s, and so ends at 61s.
    EXPECT_EQ(t.since, kStart + 1s);
    // The first refusal a minute after the first left out brings the
    // summary, though it is throttled itself.
    const DeviceId device = DeviceId::make();
    // A refusal that names a device is due even while the address places are full.
    EXPECT_TRUE(t.due(from(1, device), kStart + 30s).event);
    d = t.due(from(1, device), kStart + 61s);
    EXPECT_FALSE(d.event);
    EXPECT_EQ(d.left_out, std::optional<std::uint64_t>(3));
    // Handing out the summary clears both the count and its start, so the refusal a second later
    // brings none.
    EXPECT_EQ(t.left_out, 0u);
    EXPECT_FALSE(t.since);
    EXPECT_FALSE(t.due(from(1, device), kStart + 62s).left_out);
}

TEST(Turns, BoundPerAddressAndPerDeviceAndLeaveNoEntries) {
    Turns turns;
    {
        auto a = turns.address(host(1));
        auto b = turns.address(host(1));
        EXPECT_TRUE(a && b);
        // Two turns are held for this address, so a third is refused, while another address still
        // gets one.
        EXPECT_FALSE(turns.address(host(1)));
        EXPECT_TRUE(turns.address(host(2)));
        const DeviceId device = DeviceId::make();
        auto d = turns.device(device);
        EXPECT_TRUE(d);
        EXPECT_FALSE(turns.device(device));
        // Giving up the turn frees the device at once, without waiting for the scope to end.
        d.reset();
        EXPECT_TRUE(turns.device(device));
    }
    // An entry goes away with its last turn, so the tables do not grow with every address or
    // device ever seen.
    EXPECT_EQ(turns.addresses_held(), 0u);
    EXPECT_EQ(turns.devices_held(), 0u);
}

// Blanks after the token are dropped and a second space before it passes, but a tab in place of
// the space does not. Two headers are refused even when they carry the same good token, and so is
// an enrolment code under the right scheme.
TEST(Bearer, OneHeaderTheSchemeInAnyCaseAndOneSpace) {
    const std::string token = "pelko_agent_" + std::string(42, 'a') + "E";
    struct Case {
        std::vector<std::string> values;
        bool ok;
    } cases[] = {
        {{"Bearer " + token}, true},
        {{"bearer " + token}, true},
        {{"BEARER " + token + "  \t"}, true},
        {{"Bearer  " + token}, true},
        {{"Bearer\t" + token}, false},
        {{"Bearer " + token, "Bearer " + token}, false},
        {{}, false},
        {{"Basic " + token}, false},
        {{"Bearer " + token + "\x01"}, false},
        {{"Bearer pelko_enrol_" + std::string(21, 'A') + "A"}, false},
    };
    for (const Case& c : cases) {
        http::RequestHead head;
        for (const auto& v : c.values) {
            // insert adds a field where set would replace it, which the case with two headers
            // depends on.
            head.insert(boost::beast::http::field::authorization, v);
        }
        auto got = credential::bearer(head);
        EXPECT_EQ(got.has_value(), c.ok) << (c.values.empty() ? "none" : c.values[0]);
        if (got) {
            // The text is the token alone, without scheme or trailing blanks.
            EXPECT_EQ(got->text(), token);
        }
    }
}

// Takes the pairs by value so that the keys can be moved into the point.
points::Point point(int seconds,
                    std::vector<std::pair<points::SeriesKey, points::Summary>> values) {
    points::Point p{agent_core::wire::Instant(std::chrono::seconds(seconds)), {}};
    for (auto& [k, s] : values) {
        p.values.emplace(std::move(k), s);
    }
    return p;
}

TEST(SampleRows, FirstValuePerSeriesEveryValueInOrder) {
    const auto cpu =
        *points::SeriesKey::make(points::MetricKind::CpuPercent, std::nullopt, std::nullopt);
    const auto gpu = *points::SeriesKey::make(points::MetricKind::GpuPercent, std::nullopt, 3);
    const auto load =
        *points::SeriesKey::make(points::MetricKind::Load1, std::nullopt, std::nullopt);
    // Load appears in both points and the other two keys once each, which makes three series but
    // four values.
    auto rows = samples::rows({
        point(10, {{load, {10, std::nullopt}}, {gpu, {150, std::nullopt}}}),
        point(20, {{cpu, {100, 100.0}}, {load, {20, std::nullopt}}}),
    });
    ASSERT_EQ(rows.series.size(), 3u);
    // The key that sorts first comes first, though it came last.
    EXPECT_EQ(rows.series[0].kind, points::MetricKind::CpuPercent);
    EXPECT_EQ(rows.series[1].kind, points::MetricKind::Load1);
    // The series row keeps the value of the earlier point, 10, not the later 20.
    EXPECT_EQ(rows.series[1].value, 10);
    // A GPU series given no label gets its index as text.
    EXPECT_EQ(rows.series[2].label, "3");
    EXPECT_EQ(rows.series[2].gpu_index, std::optional<std::uint8_t>(3));
    ASSERT_EQ(rows.values.size(), 4u);
    // Values follow the order of the points: load and GPU from the first, then CPU and load from
    // the second. The GPU's 150 is stored as 100.
    EXPECT_EQ(rows.values[0].sample.kind, points::MetricKind::Load1);
    EXPECT_EQ(rows.values[1].sample.value, 100);  // capped
    EXPECT_EQ(rows.values[2].max, std::optional<double>(100));
    EXPECT_EQ(rows.values[3].sample.value, 20);
}

}  // namespace
}  // namespace hub::fleet::metrics::ingest
