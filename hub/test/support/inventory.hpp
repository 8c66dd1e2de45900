#pragma once

// Seeding the inventory and its owners' tables straight by SQL, as the owner
// login, for tests that read them: sites, devices with their SSH row (the
// trigger adds RDP and VNC), checks, uptime buckets and maintenance windows.
// Every value below comes from the test itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ids.hpp"
#include "testing/database.hpp"

namespace hub::test_support::inventory {

using pelko::testing::TestDatabase;

// Single quotes doubled, inside single quotes.
std::string quoted(std::string_view text);

ids::SiteId add_site(const TestDatabase& db, std::string_view name, std::string_view subnet);

struct DeviceSeed {
    std::string host = "10.0.0.1";  // `ip` is set when this is an address
    std::string kind = "server";
    std::string os = "linux";
    std::vector<std::string> tags;
    bool maintenance = false;
    bool ssh_row = true;  // without it the device is invisible to every read
    bool ssh_enabled = true;
    std::string ssh_username = "admin";
    std::string ssh_auth = "password";
    std::string created_at = "2026-01-01 00:00:00+00";
};

ids::DeviceId add_device(const TestDatabase& db, ids::SiteId site, std::string_view name,
                         const DeviceSeed& seed = DeviceSeed());

struct CheckSeed {
    std::string type = "icmp";
    std::string status = "up";
    bool paused = false;
    std::optional<ids::CheckId> parent;  // a group of the same device
    std::optional<std::string> resolved_ip;
    std::optional<std::string> last_beat_at;
};

ids::CheckId add_check(const TestDatabase& db, ids::DeviceId device, std::string_view name,
                       const CheckSeed& seed = CheckSeed());

// One aggregate row of `table` ("minute", "hour" or "day").
void add_bucket(const TestDatabase& db, std::string_view table, ids::CheckId check,
                std::string_view bucket, int up, int down, int degraded);

// A window with its rule document and targets as (type word, text) pairs.
ids::WindowId add_window(const TestDatabase& db, std::string_view name, std::string_view timezone,
                         std::string_view rule_json, bool active_manual,
                         const std::vector<std::pair<std::string, std::string>>& targets);

}  // namespace hub::test_support::inventory
