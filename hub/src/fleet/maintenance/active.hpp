#pragma once

// The targets of every window in force at one instant, and whether a check
// of a device is covered by them.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fleet/maintenance/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::maintenance {

struct ActiveTargets {
    std::unordered_set<DeviceId> devices;
    std::unordered_set<CheckId> checks;
    std::unordered_set<std::string> tags;  // exact text, case counts

    // A manual window by its switch, any other by its rule.
    static ActiveTargets of(const std::vector<Window>& windows, UtcInstant at);

    bool covers(const DeviceId& device, const std::optional<CheckId>& check,
                const std::vector<std::string>& device_tags) const;
};

// Every window read once, then `ActiveTargets::of` at the instant.
boost::asio::awaitable<std::expected<ActiveTargets, Error>> active_targets(pg::Pool pool,
                                                                           UtcInstant at);

}  // namespace hub::fleet::maintenance
