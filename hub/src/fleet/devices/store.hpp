#pragma once

// Where the hub reads whole devices and sites: one statement joins a device
// with its SSH, RDP and VNC rows and gathers its tags, so every reader gets
// complete `Device` values and no reader needs a second query per device.
// Also the few writes that several device changes share, run inside the
// caller's transaction.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/devices/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::devices {

namespace asio = boost::asio;

// What the device list filters on; every part optional.
struct DeviceFilter {
    std::optional<std::string> name;  // case-insensitive substring, as sent
    std::vector<std::string> tags;    // the device carries every one of them
    std::optional<SiteId> site;
};

// One device by id: NotFound (naming the device) when there is none.
asio::awaitable<Result<Device>> get(pg::Pool pool, DeviceId id);
// Every device, by name in byte order.
asio::awaitable<Result<std::vector<Device>>> list(pg::Pool pool);
// Locks the device's row until the caller's transaction ends.
asio::awaitable<Result<void>> lock(pg::Executor db, DeviceId id);
// The site's wake relay, or none; NotFound (naming the site) without the site.
asio::awaitable<Result<std::optional<Device>>> wake_relay(pg::Pool pool, SiteId site);
// Sets the Linux distribution the collector read; a value already stored
// changes no row.
asio::awaitable<Result<void>> record_distribution(pg::Pool pool, DeviceId id,
                                                  std::string distribution);
// Sets the operating system the collector detected, only while the device's
// is still `other`: the rows changed (0 when the operator chose one since,
// or the device is gone).
asio::awaitable<Result<std::int64_t>> record_detected_os(pg::Pool pool, DeviceId id,
                                                         OperatingSystem os);

namespace store {

// One device on the caller's connection or transaction.
asio::awaitable<Result<Device>> fetch(pg::Executor db, DeviceId id);
// The same on a pooled connection.
asio::awaitable<Result<Device>> get(pg::Pool pool, DeviceId id);
// `devices::list`.
asio::awaitable<Result<std::vector<Device>>> all(pg::Pool pool);

// The devices of these ids (no order); ids without a device are left out.
asio::awaitable<Result<std::vector<Device>>> devices_by_ids(pg::Pool pool,
                                                            std::vector<DeviceId> ids);
// The devices of these sites, by name in byte order.
asio::awaitable<Result<std::vector<Device>>> devices_by_sites(pg::Pool pool,
                                                              std::vector<SiteId> sites);
// The sites of these ids, by name in byte order.
asio::awaitable<Result<std::vector<Site>>> sites_by_ids(pg::Pool pool, std::vector<SiteId> ids);
// Every site, by name in byte order.
asio::awaitable<Result<std::vector<Site>>> list_sites(pg::Pool pool);
// Every distinct tag, in byte order.
asio::awaitable<Result<std::vector<std::string>>> tags(pg::Pool pool);

// Every device that matches, by name in byte order.
asio::awaitable<Result<std::vector<Device>>> filtered(pg::Pool pool, DeviceFilter filter);

struct NamePage {
    std::vector<Device> devices;  // at most `first`
    bool has_next = false;
    std::int64_t total = 0;  // every match, whatever the page
};
// The page of matches after the name `after` (byte order) and their count.
asio::awaitable<Result<NamePage>> list(pg::Pool pool, DeviceFilter filter,
                                       std::optional<std::string> after, std::int32_t first);

// Replaces the device's tags (already validated, no duplicates).
asio::awaitable<pg::Result<void>> replace_tags(pg::Executor db, DeviceId id,
                                               std::vector<std::string> tags);

// The device with its device and SSH rows locked in share mode until the
// caller's transaction ends; none when there is no such device.
asio::awaitable<Result<std::optional<Device>>> fetch_shared(pg::Executor db, DeviceId id);

// Adds the site; a taken name or an overlapping subnet is its field problem.
asio::awaitable<Result<Site>> insert_site(pg::Executor db, SiteId id, NewSite site);
// The site locked for update; NotFound without it.
asio::awaitable<Result<Site>> lock_site(pg::Executor db, SiteId id);
// Sets or clears the site's relay; NotFound without the site.
asio::awaitable<Result<Site>> set_wake_relay(pg::Executor db, SiteId id,
                                             std::optional<DeviceId> relay);

// Writes every row of the new device in a savepoint of the caller's
// transaction and reads it back; created and updated at `at`.
asio::awaitable<Result<Device>> create_device(pg::Executor db, DeviceId id, NewDevice device,
                                              Instant at);

// Applies the change in a savepoint, releases the device from relay duty
// it is no longer fit for and reads it back; NotFound without the device.
asio::awaitable<Result<Device>> update_device(pg::Executor db, DeviceId id, DeviceChange change,
                                              Instant at);
// Locks, reads and deletes the device in a savepoint; NotFound without it.
asio::awaitable<Result<Device>> delete_device(pg::Executor db, DeviceId id);

// `%`, the filter with `%`, `_` and `\` escaped by `\`, and `%`.
std::string like_pattern(std::string_view filter);

}  // namespace store

namespace remote {
asio::awaitable<pg::Result<void>> write_rdp(pg::Executor db, DeviceId id, RdpSettings settings);
asio::awaitable<pg::Result<void>> write_vnc(pg::Executor db, DeviceId id, VncSettings settings);
asio::awaitable<pg::Result<void>> write_transfer(pg::Executor db, DeviceId id,
                                                 TransferPolicy transfer);
// A new device's RDP, VNC, address, metrics source, limit and switches.
asio::awaitable<Result<void>> write_new(pg::Executor db, DeviceId id, RemoteForm remote);
// The groups given, and the address, metrics source and limit when given.
asio::awaitable<Result<void>> write_change(pg::Executor db, DeviceId id, RemoteChange change);
// Clears the relay of every site that loses this device: a move to another
// site, or SSH turned off.
asio::awaitable<Result<void>> release_relay(pg::Executor db, DeviceId id,
                                            std::optional<SiteId> new_site, bool ssh_off);
}  // namespace remote

}  // namespace hub::fleet::devices
