/*
 * Tests the status that by_device shows for a device, worked out from its checks' stored statuses,
 * pauses and groups, the manual maintenance flag and the windows in force. Each table row is a
 * Case; run gives its names real ids, builds the inputs and returns the status of the one device.
 * The counted checks rank down, degraded, unknown, maintenance, up, and the first of these that is
 * present wins. Paused checks and groups themselves do not count, and a device with nothing to
 * count is Unknown.
 */
#include "fleet/checks/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::checks::status {
namespace {

// One device's checks, named so a case can target one of them.
struct CheckSpec {
    std::string name;
    Status stored;
    bool paused = false;
    bool group = false;
    std::string parent;  // the name of its group
};

// The table fills this by position, so moving a field would shift the values of the rows. In
// "paused and covered" the {}, {"a"}, {} after the flag are the device's tags, the targeted checks
// and the targeted tags.
struct Case {
    std::string what;
    std::vector<CheckSpec> checks;
    bool flag = false;                       // the device's manual maintenance
    std::vector<std::string> device_tags;    // the device's tags
    std::vector<std::string> target_checks;  // names targeted by a window in force
    std::vector<std::string> target_tags;
    bool target_device = false;
    Status expected;
};

Status run(const Case& c) {
    const DeviceId device = DeviceId::make();
    std::vector<Standing> standings;
    std::vector<std::pair<std::string, CheckId>> named;
    // Ids for all names are made first, so a check can name a parent that stands later in the
    // list.
    for (const CheckSpec& spec : c.checks) {
        named.emplace_back(spec.name, CheckId::make());
    }
    auto id_of = [&](const std::string& name) {
        for (const auto& [n, id] : named) {
            if (n == name) {
                return id;
            }
        }
        // A mistyped name in a row fails the test here, instead of passing as a target that covers
        // nothing.
        ADD_FAILURE() << "no check " << name;
        return CheckId{};
    };
    for (const CheckSpec& spec : c.checks) {
        std::optional<CheckId> parent;
        if (!spec.parent.empty()) {
            parent = id_of(spec.parent);
        }
        standings.push_back(
            Standing{id_of(spec.name), device, parent, spec.group, spec.paused, spec.stored});
    }
    // The windows arrive as sets of targets already in force, so no case depends on the clock.
    maintenance::ActiveTargets targets;
    for (const std::string& name : c.target_checks) {
        targets.checks.insert(id_of(name));
    }
    for (const std::string& tag : c.target_tags) {
        targets.tags.insert(tag);
    }
    if (c.target_device) {
        targets.devices.insert(device);
    }
    devices::Device record;
    record.id = device;
    record.maintenance = c.flag;
    record.tags = c.device_tags;
    // Only one device is asked for. at throws if its entry is missing, which fails the test as
    // well.
    auto map = by_device({device}, standings, {record}, targets);
    return map.at(device);
}

// Being covered turns Down into Maintenance before the ranking. With the manual flag, a is down
// and b is up: a counts as maintenance, which beats up. Degraded stays Degraded under the flag,
// and the flag alone does not lift a device without checks out of Unknown.
TEST(ShownStatus, RollsADeviceUpFromItsCountedChecks) {
    using S = Status;
    // A group's own status is left out: g is Up and m2 Degraded, so the device is Degraded.
    // Pausing a group does not pause its members, but a window on the group does cover them. Tags
    // match by exact letter case, so a window on "lab" misses a device tagged "Lab".
    const std::vector<Case> cases = {
        {"no checks", {}, false, {}, {}, {}, false, S::Unknown},
        {"down beats degraded",
         {{"a", S::Down}, {"b", S::Degraded}},
         false,
         {},
         {},
         {},
         false,
         S::Down},
        {"unknown beats maintenance",
         {{"a", S::Unknown}, {"b", S::Maintenance}},
         false,
         {},
         {},
         {},
         false,
         S::Unknown},
        {"maintenance beats up",
         {{"a", S::Maintenance}, {"b", S::Up}},
         false,
         {},
         {},
         {},
         false,
         S::Maintenance},
        {"degraded beats unknown",
         {{"a", S::Degraded}, {"b", S::Unknown}},
         false,
         {},
         {},
         {},
         false,
         S::Degraded},
        {"only paused checks", {{"a", S::Down, true}}, false, {}, {}, {}, false, S::Unknown},
        {"paused and covered", {{"a", S::Down, true}}, false, {}, {"a"}, {}, false, S::Unknown},
        {"a lone group", {{"g", S::Down, false, true}}, false, {}, {}, {}, false, S::Unknown},
        {"a group counts through its members",
         {{"g", S::Up, false, true},
          {"m1", S::Up, false, false, "g"},
          {"m2", S::Degraded, false, false, "g"}},
         false,
         {},
         {},
         {},
         false,
         S::Degraded},
        {"a paused group still counts its members",
         {{"g", S::Up, true, true}, {"m", S::Down, false, false, "g"}},
         false,
         {},
         {},
         {},
         false,
         S::Down},
        {"the manual flag turns down into maintenance",
         {{"a", S::Down}, {"b", S::Up}},
         true,
         {},
         {},
         {},
         false,
         S::Maintenance},
        {"the manual flag leaves degraded",
         {{"a", S::Degraded}},
         true,
         {},
         {},
         {},
         false,
         S::Degraded},
        {"the manual flag without checks", {}, true, {}, {}, {}, false, S::Unknown},
        {"a covered group covers its member",
         {{"g", S::Up, false, true}, {"m", S::Down, false, false, "g"}},
         false,
         {},
         {"g"},
         {},
         false,
         S::Maintenance},
        {"a window on one check",
         {{"a", S::Down}, {"b", S::Up}},
         false,
         {},
         {"a"},
         {},
         false,
         S::Maintenance},
        {"a window on the device", {{"a", S::Down}}, false, {}, {}, {}, true, S::Maintenance},
        {"a window on a tag the device carries",
         {{"a", S::Down}},
         false,
         {"lab"},
         {},
         {"lab"},
         false,
         S::Maintenance},
        {"a tag in another letter case covers nothing",
         {{"a", S::Down}},
         false,
         {"Lab"},
         {},
         {"lab"},
         false,
         S::Down},
        {"stored maintenance shows without a window",
         {{"a", S::Maintenance}},
         false,
         {},
         {},
         {},
         false,
         S::Maintenance},
    };
    for (const Case& c : cases) {
        // EXPECT_ lets the remaining rows run after a mismatch, and c.what says which row it was.
        EXPECT_EQ(run(c), c.expected) << c.what;
    }
}

// Three ids are requested but known is given twice, so the map has two entries. known has no
// checks and still gets an entry, as Unknown. The down check of the other device is covered by the
// window on its id, which makes it Maintenance.
TEST(ShownStatus, GivesEveryRequestedIdOneEntry) {
    const DeviceId known = DeviceId::make();
    const DeviceId unknown = DeviceId::make();
    const CheckId check = CheckId::make();
    maintenance::ActiveTargets targets;
    targets.devices.insert(unknown);
    // Standings without a device record: only id targets can cover them.
    std::vector<Standing> standings = {{check, unknown, std::nullopt, false, false, Status::Down}};
    auto map = by_device({known, unknown, known}, standings, {}, targets);
    EXPECT_EQ(map.size(), 2U);
    EXPECT_EQ(map.at(known), Status::Unknown);
    EXPECT_EQ(map.at(unknown), Status::Maintenance);
}

}  // namespace
}  // namespace hub::fleet::checks::status
