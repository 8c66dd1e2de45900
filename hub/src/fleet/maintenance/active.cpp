/*
 * Reduces the maintenance windows to three sets, the devices, checks and tags in maintenance at
 * one instant, and answers from them whether a device or its check is covered. active_targets
 * loads the windows and passes them to of; covers reads only the sets, so its answer does not
 * follow later changes to the windows.
 */
#include "fleet/maintenance/active.hpp"

#include <date/tz.h>

#include "fleet/maintenance/schedule.hpp"
#include "fleet/maintenance/store.hpp"

namespace hub::fleet::maintenance {

ActiveTargets ActiveTargets::of(const std::vector<Window>& windows, UtcInstant at) {
    ActiveTargets out;
    for (const Window& w : windows) {
        // A manual window ignores the instant. The other kinds dereference the timezone here, so
        // they must have one.
        const bool in_force = std::holds_alternative<rule::Manual>(w.rule)
                                  ? w.active_manual
                                  : schedule::is_active(w.rule, *w.timezone, at);
        if (!in_force) {
            continue;
        }
        for (const Target& t : w.targets) {
            if (const DeviceId* d = std::get_if<DeviceId>(&t.what)) {
                out.devices.insert(*d);
            } else if (const CheckId* c = std::get_if<CheckId>(&t.what)) {
                out.checks.insert(*c);
            } else {
                out.tags.insert(std::get<std::string>(t.what));
            }
        }
    }
    return out;
}

bool ActiveTargets::covers(const DeviceId& device, const std::optional<CheckId>& check,
                           const std::vector<std::string>& device_tags) const {
    if (devices.contains(device)) {
        return true;
    }
    // Without a check, only the device itself or one of its tags can match.
    if (check && checks.contains(*check)) {
        return true;
    }
    for (const std::string& tag : device_tags) {
        if (tags.contains(tag)) {
            return true;
        }
    }
    return false;
}

boost::asio::awaitable<std::expected<ActiveTargets, Error>> active_targets(pg::Pool pool,
                                                                           UtcInstant at) {
    auto windows = co_await store::all(std::move(pool));
    if (!windows) {
        co_return std::unexpected(std::move(windows.error()));
    }
    co_return ActiveTargets::of(*windows, at);
}

}  // namespace hub::fleet::maintenance
