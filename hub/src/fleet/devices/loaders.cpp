/*
 * Turns lists of rows from the store into the maps that the batch loaders answer from. Each loader
 * passes its base a lambda that holds the pool and calls one of three batch functions, which make
 * a single store call and index the rows by device id, site id or owning site. Keys without a row
 * get no entry, and a store error is returned for the batch as a whole.
 */
#include "fleet/devices/loaders.hpp"

#include <utility>

#include "fleet/devices/store.hpp"

namespace hub::fleet::devices::loaders {

namespace {

using DeviceMap = std::unordered_map<DeviceId, Device>;
using SiteDevicesMap = std::unordered_map<SiteId, std::vector<Device>>;
using SiteMap = std::unordered_map<SiteId, Site>;

asio::awaitable<std::expected<DeviceMap, Error>> devices_by_ids(pg::Pool pool,
                                                                std::vector<DeviceId> ids) {
    auto devices = co_await store::devices_by_ids(std::move(pool), std::move(ids));
    if (!devices) {
        co_return std::unexpected(std::move(devices.error()));
    }
    DeviceMap out;
    for (Device& d : *devices) {
        // Copied before the device is moved, so the map key does not depend on a moved-from
        // object.
        const DeviceId id = d.id;
        out.emplace(id, std::move(d));
    }
    co_return out;
}

asio::awaitable<std::expected<SiteDevicesMap, Error>> devices_by_sites(pg::Pool pool,
                                                                       std::vector<SiteId> ids) {
    auto devices = co_await store::devices_by_sites(std::move(pool), std::move(ids));
    if (!devices) {
        co_return std::unexpected(std::move(devices.error()));
    }
    SiteDevicesMap out;
    for (Device& d : *devices) {
        const SiteId site = d.site_id;
        // The first device of a site creates its list and later ones are appended, keeping the
        // store's order within a site. Rows for sites A, B, A give A two devices and B one.
        out[site].push_back(std::move(d));
    }
    co_return out;
}

asio::awaitable<std::expected<SiteMap, Error>> sites_by_ids(pg::Pool pool,
                                                            std::vector<SiteId> ids) {
    auto sites = co_await store::sites_by_ids(std::move(pool), std::move(ids));
    if (!sites) {
        co_return std::unexpected(std::move(sites.error()));
    }
    SiteMap out;
    for (Site& s : *sites) {
        const SiteId id = s.id;
        // A repeated id would keep its first row, as emplace does not overwrite.
        out.emplace(id, std::move(s));
    }
    co_return out;
}

}  // namespace

// The captured pool is copied for each batch, since the coroutine moves its own copy into the
// store call.
DevicesById::DevicesById(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader([pool](std::vector<DeviceId> ids) { return devices_by_ids(pool, std::move(ids)); },
             options) {}

DevicesBySite::DevicesBySite(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader([pool](std::vector<SiteId> ids) { return devices_by_sites(pool, std::move(ids)); },
             options) {}

SitesById::SitesById(pg::Pool pool, ::graphql::LoaderOptions options)
    : Loader([pool](std::vector<SiteId> ids) { return sites_by_ids(pool, std::move(ids)); },
             options) {}

}  // namespace hub::fleet::devices::loaders
