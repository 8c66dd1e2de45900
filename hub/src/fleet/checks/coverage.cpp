/*
 * Loads the device, then decides from it and the active maintenance targets whether the check is
 * covered. A failure in either lookup returns an Error whose kind tells which one failed. The
 * device is returned whether covered or not, so a caller needs no second read.
 */
#include "fleet/checks/coverage.hpp"

#include "fleet/devices/store.hpp"
#include "fleet/maintenance/active.hpp"

namespace hub::fleet::checks::coverage {

boost::asio::awaitable<std::expected<Covered, Error>> covered(pg::Pool pool, DeviceId device,
                                                              CheckId check,
                                                              std::optional<CheckId> parent,
                                                              pg::Timestamp at) {
    auto found = co_await devices::get(pool, device);
    if (!found) {
        Error e = Error::of(Error::Kind::Devices);
        e.devices = std::move(found.error());
        co_return std::unexpected(std::move(e));
    }
    Covered out{std::move(*found), false};
    // The device's own flag settles the answer without the second query.
    if (out.device.maintenance) {
        out.covered = true;
        co_return out;
    }
    const maintenance::UtcInstant instant = at;
    auto targets = co_await maintenance::active_targets(pool, instant);
    if (!targets) {
        Error e = Error::of(Error::Kind::Maintenance);
        e.maintenance = std::move(targets.error());
        co_return std::unexpected(std::move(e));
    }
    // Without a parent, the second half is false.
    out.covered = targets->covers(device, check, out.device.tags) ||
                  (parent && targets->checks.contains(*parent));
    co_return out;
}

}  // namespace hub::fleet::checks::coverage
