/*
 * Joins the checks, devices and maintenance stores into per-device answers, keyed by device id.
 * The reads run one after another, and the first that fails ends the call with its error. An error
 * from another area is wrapped in this area's Error, with `kind` telling which member holds it.
 */
#include "fleet/checks/checks.hpp"

#include <utility>

#include "fleet/checks/store.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/maintenance/active.hpp"

namespace hub::fleet::checks {

asio::awaitable<std::expected<std::unordered_map<DeviceId, status::Status>, Error>> statuses(
    pg::Pool pool, uptime::Instant now, std::vector<DeviceId> devices) {
    auto standings = co_await store::standings(pool, devices);
    if (!standings) {
        co_return std::unexpected(std::move(standings.error()));
    }
    // Only the records of the asked devices: a page's cost follows the page,
    // not the fleet.
    auto records = co_await devices::store::devices_by_ids(pool, devices);
    if (!records) {
        Error e;
        e.kind = Error::Kind::Devices;
        e.devices = std::move(records.error());
        co_return std::unexpected(std::move(e));
    }
    auto targets = co_await maintenance::active_targets(pool, now);
    if (!targets) {
        Error e;
        e.kind = Error::Kind::Maintenance;
        e.maintenance = std::move(targets.error());
        co_return std::unexpected(std::move(e));
    }
    // The three reads share no transaction, so a change committed between them may show in one and
    // not in another.
    co_return status::by_device(devices, *standings, *records, *targets);
}

asio::awaitable<std::expected<std::unordered_map<DeviceId, double>, Error>> uptimes(
    pg::Pool pool, std::vector<DeviceId> devices, uptime::UptimeWindow window,
    uptime::Instant now) {
    // The resolution and the start come from the same window, so the tallies read suit the span
    // asked for.
    auto tallies = co_await store::uptime::tallies(pool, uptime::resolution(window), devices,
                                                   uptime::start(window, now), now);
    if (!tallies) {
        co_return std::unexpected(std::move(tallies.error()));
    }
    std::unordered_map<DeviceId, double> out;
    for (const auto& [device, tally] : *tallies) {
        // A device without a ratio gets no entry, so a missing key means no uptime is known, not
        // an uptime of zero.
        if (auto r = uptime::ratio(tally)) {
            out.emplace(device, *r);
        }
    }
    co_return out;
}

asio::awaitable<std::expected<store::rows::Check, Error>> get(pg::Pool pool, CheckId id) {
    // The connection is held in the coroutine until the fetch has finished.
    auto db = co_await pool.acquire();
    if (!db) {
        co_return std::unexpected(Error::of_database(std::move(db.error())));
    }
    co_return co_await store::fetch(*db, id);
}

asio::awaitable<std::expected<std::unordered_map<DeviceId, scalars::IpAddr>, Error>> resolved_ips(
    pg::Pool pool, std::vector<DeviceId> devices) {
    co_return co_await store::resolved_ips(std::move(pool), std::move(devices));
}

}  // namespace hub::fleet::checks
