/*
 * Checks which targets a set of windows covers at one fixed instant. Five windows, some in force
 * and some not, go through ActiveTargets::of once, and a table of cases then asks the result about
 * devices, checks and tags. The instant is passed in as a value, so the outcome rests on the
 * listed rules and the chosen time and not on when the test runs.
 */
#include "fleet/maintenance/active.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalars.hpp"

namespace hub::fleet::maintenance {
namespace {

constexpr std::string_view kNas = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a01";
constexpr std::string_view kWeb = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a02";
constexpr std::string_view kPing = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a03";
constexpr std::string_view kDisk = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a04";

// The text must parse, since the result is dereferenced unchecked.
UtcInstant at(std::string_view text) {
    return *scalars::read_date_time(text);
}

// Each window is in UTC, so 12 hours in a weekday rule means 12:00Z.
Window window(WindowRule rule, bool on, std::vector<Target> targets) {
    Window w;
    w.id = WindowId::make();
    w.timezone = date::locate_zone("UTC");
    w.rule = std::move(rule);
    w.active_manual = on;
    w.targets = std::move(targets);
    return w;
}

TEST(Coverage, GathersTheTargetsOfTheWindowsInForceOnly) {
    const DeviceId nas = *DeviceId::parse(kNas);
    const DeviceId web = *DeviceId::parse(kWeb);
    const CheckId ping = *CheckId::parse(kPing);
    const CheckId disk = *CheckId::parse(kDisk);
    const std::vector<Window> windows = {
        window(rule::Manual{}, true, {Target{nas}, Target{std::string("Rack")}}),
        window(rule::Manual{}, false, {Target{web}}),
        window(rule::Single{at("2026-05-01T10:00:00Z"), at("2026-05-01T12:00:00Z")}, false,
               {Target{disk}}),
        window(rule::RecurringWeekday{{Weekday::Fri}, std::chrono::hours(12), 60}, false,
               {Target{ping}}),
        // Any other kind is decided by its rule, whatever its stored switch.
        window(rule::Single{at("2026-05-01T10:00:00Z"), at("2026-05-01T12:00:00Z")}, true,
               {Target{std::string("old")}}),
    };
    // 1 May 2026 is a Friday.
    const ActiveTargets now = ActiveTargets::of(windows, at("2026-05-01T12:30:00Z"));
    const std::vector<std::string> no_tags;
    const std::vector<std::string> rack = {"lab", "Rack"};
    const std::vector<std::string> lower_rack = {"rack"};
    struct Case {
        std::string what;
        DeviceId device;
        std::optional<CheckId> check;
        // Points at one of the vectors above, which must outlive the table.
        const std::vector<std::string>* tags;
        bool covered;
    };
    // At 12:30 the Friday window runs from 12:00 to 13:00 and covers ping. The single one ended at
    // 12:00, so disk is covered just through the tag Rack.
    const std::vector<Case> cases = {
        {"a targeted device", nas, std::nullopt, &no_tags, true},
        {"a device of a switched-off window", web, std::nullopt, &no_tags, false},
        {"a check of a single window that has ended", web, disk, &no_tags, false},
        {"a check of a weekday window in force", web, ping, &no_tags, true},
        {"any check of a device with a covered tag", web, disk, &rack, true},
        {"tags compare exactly", web, std::nullopt, &lower_rack, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(now.covers(c.device, c.check, *c.tags), c.covered) << c.what;
    }
    // The ended single window adds nothing, even with its switch stored as on.
    EXPECT_FALSE(now.tags.contains("old"));
}

}  // namespace
}  // namespace hub::fleet::maintenance
