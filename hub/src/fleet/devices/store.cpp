#include "fleet/devices/store.hpp"

#include <utility>

#include "fleet/devices/records.hpp"

namespace hub::fleet::devices {

namespace {

// Every read of whole devices: the 36 columns that `DeviceRow` takes, inner
// joins (a device without its settings rows is not read) and the tags in
// byte order.
#define PELKO_DEVICE_READ                                                                        \
    "SELECT d.id, d.site_id, d.name, d.host, d.ip, d.kind, d.os, d.maintenance, "                \
    "d.distribution, d.created_at, d.updated_at, s.enabled, s.port, s.username, s.auth, "        \
    "ARRAY(SELECT t.tag FROM devices.device_tags t WHERE t.device_id = d.id ORDER BY t.tag "     \
    "COLLATE \"C\") AS tags, r.enabled AS rdp_enabled, r.port AS rdp_port, r.username AS "       \
    "rdp_username, r.domain AS rdp_domain, r.security AS rdp_security, r.ignore_certificate AS " \
    "rdp_ignore_certificate, r.resize_method AS rdp_resize_method, r.audio_out AS "              \
    "rdp_audio_out, r.microphone AS rdp_microphone, r.shared_drive AS rdp_shared_drive, "        \
    "v.enabled AS vnc_enabled, v.port AS vnc_port, v.username AS vnc_username, "                 \
    "d.mac_address::text AS mac_address, d.metrics_source, d.session_limit, "                    \
    "d.transfer_upload, d.transfer_download, d.transfer_copy, d.transfer_paste "                 \
    "FROM devices.devices d JOIN devices.ssh_settings s ON s.device_id = d.id "                  \
    "JOIN devices.rdp_settings r ON r.device_id = d.id "                                         \
    "JOIN devices.vnc_settings v ON v.device_id = d.id"

// The device list's condition: $1 the name pattern or null, $2 the tags
// the device must all carry, $3 the site or null.
#define PELKO_DEVICE_FILTER                                                                   \
    "($1::text IS NULL OR d.name ILIKE $1 ESCAPE '\\') AND (cardinality($2::text[]) = 0 OR "  \
    "ARRAY(SELECT t.tag FROM devices.device_tags t WHERE t.device_id = d.id) @> $2::text[]) " \
    "AND ($3::uuid IS NULL OR d.site_id = $3)"

constexpr std::string_view kFetch = PELKO_DEVICE_READ " WHERE d.id = $1";
constexpr std::string_view kAll = PELKO_DEVICE_READ " ORDER BY d.name COLLATE \"C\"";
constexpr std::string_view kByIds = PELKO_DEVICE_READ " WHERE d.id = ANY($1)";
constexpr std::string_view kBySites =
    PELKO_DEVICE_READ " WHERE d.site_id = ANY($1) ORDER BY d.name COLLATE \"C\"";
constexpr std::string_view kFiltered =
    PELKO_DEVICE_READ " WHERE " PELKO_DEVICE_FILTER " ORDER BY d.name COLLATE \"C\"";
constexpr std::string_view kPage = PELKO_DEVICE_READ " WHERE " PELKO_DEVICE_FILTER
                                                     " AND ($4::text IS NULL OR d.name COLLATE "
                                                     "\"C\" > $4) ORDER BY d.name COLLATE \"C\" "
                                                     "LIMIT $5";
constexpr std::string_view kCount =
    "SELECT count(*) FROM devices.devices d WHERE " PELKO_DEVICE_FILTER;

#undef PELKO_DEVICE_READ
#undef PELKO_DEVICE_FILTER

constexpr std::string_view kLock = "SELECT id FROM devices.devices WHERE id = $1 FOR UPDATE";
constexpr std::string_view kWakeRelay =
    "SELECT wake_relay_device_id FROM devices.sites WHERE id = $1";
constexpr std::string_view kSitesByIds =
    "SELECT id, name, subnet, wake_relay_device_id FROM devices.sites WHERE id = ANY($1) "
    "ORDER BY name COLLATE \"C\"";
constexpr std::string_view kSites =
    "SELECT id, name, subnet, wake_relay_device_id FROM devices.sites ORDER BY name COLLATE \"C\"";
constexpr std::string_view kTags =
    "SELECT DISTINCT tag COLLATE \"C\" AS tag FROM devices.device_tags ORDER BY 1";
constexpr std::string_view kDeleteTags = "DELETE FROM devices.device_tags WHERE device_id = $1";
constexpr std::string_view kInsertTags =
    "INSERT INTO devices.device_tags (device_id, tag) SELECT $1, unnest($2::text[])";
constexpr std::string_view kWriteRdp =
    "UPDATE devices.rdp_settings SET enabled = $2, port = $3, username = $4, domain = $5, "
    "security = $6, ignore_certificate = $7, resize_method = $8, audio_out = $9, microphone = "
    "$10, shared_drive = $11 WHERE device_id = $1";
constexpr std::string_view kWriteVnc =
    "UPDATE devices.vnc_settings SET enabled = $2, port = $3, username = $4 WHERE device_id = $1";
constexpr std::string_view kWriteTransfer =
    "UPDATE devices.devices SET transfer_upload = $2, transfer_download = $3, transfer_copy = "
    "$4, transfer_paste = $5 WHERE id = $1";

Result<std::vector<Device>> devices_of(pg::Result<pg::Rows> rows) {
    if (!rows) {
        return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    auto devices = records::to_devices(*rows);
    if (!devices) {
        return std::unexpected(Error::of_database(std::move(devices.error())));
    }
    return std::move(*devices);
}

Result<std::vector<Site>> sites_of(pg::Result<pg::Rows> rows) {
    if (!rows) {
        return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<Site> out;
    for (const pg::Row& row : *rows) {
        auto site = records::to_site(row);
        if (!site) {
            return std::unexpected(Error::of_database(std::move(site.error())));
        }
        out.push_back(std::move(*site));
    }
    return out;
}

Result<Device> one_device(pg::Result<pg::Rows> rows, DeviceId id) {
    auto devices = devices_of(std::move(rows));
    if (!devices) {
        return std::unexpected(std::move(devices.error()));
    }
    if (devices->empty()) {
        return std::unexpected(Error::not_found(Missing{id}));
    }
    return std::move(devices->front());
}

std::optional<std::string> pattern_of(const DeviceFilter& filter) {
    if (!filter.name) {
        return std::nullopt;
    }
    return store::like_pattern(*filter.name);
}

}  // namespace

asio::awaitable<Result<Device>> get(pg::Pool pool, DeviceId id) {
    co_return co_await store::get(std::move(pool), id);
}

asio::awaitable<Result<std::vector<Device>>> list(pg::Pool pool) {
    co_return co_await store::all(std::move(pool));
}

asio::awaitable<Result<void>> lock(pg::Executor db, DeviceId id) {
    auto rows = co_await db.query(kLock, id);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::optional<Device>>> wake_relay(pg::Pool pool, SiteId site) {
    auto rows = co_await pool.query(kWakeRelay, site);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::unexpected(Error::not_found(Missing{site}));
    }
    auto relay = rows->front().get<std::optional<DeviceId>>(0);
    if (!relay) {
        co_return std::unexpected(Error::of_database(std::move(relay.error())));
    }
    if (!*relay) {
        co_return std::optional<Device>{};
    }
    // A relay deleted since the first read reads as no relay.
    auto device = co_await store::get(std::move(pool), **relay);
    if (!device) {
        if (device.error().kind == Error::Kind::NotFound) {
            co_return std::optional<Device>{};
        }
        co_return std::unexpected(std::move(device.error()));
    }
    co_return std::optional<Device>{std::move(*device)};
}

namespace store {

asio::awaitable<Result<Device>> fetch(pg::Executor db, DeviceId id) {
    auto rows = co_await db.query(kFetch, id);
    co_return one_device(std::move(rows), id);
}

asio::awaitable<Result<Device>> get(pg::Pool pool, DeviceId id) {
    auto rows = co_await pool.query(kFetch, id);
    co_return one_device(std::move(rows), id);
}

asio::awaitable<Result<std::vector<Device>>> all(pg::Pool pool) {
    auto rows = co_await pool.query(kAll);
    co_return devices_of(std::move(rows));
}

asio::awaitable<Result<std::vector<Device>>> devices_by_ids(pg::Pool pool,
                                                            std::vector<DeviceId> ids) {
    auto rows = co_await pool.query(kByIds, ids);
    co_return devices_of(std::move(rows));
}

asio::awaitable<Result<std::vector<Device>>> devices_by_sites(pg::Pool pool,
                                                              std::vector<SiteId> sites) {
    auto rows = co_await pool.query(kBySites, sites);
    co_return devices_of(std::move(rows));
}

asio::awaitable<Result<std::vector<Site>>> sites_by_ids(pg::Pool pool, std::vector<SiteId> ids) {
    auto rows = co_await pool.query(kSitesByIds, ids);
    co_return sites_of(std::move(rows));
}

asio::awaitable<Result<std::vector<Site>>> list_sites(pg::Pool pool) {
    auto rows = co_await pool.query(kSites);
    co_return sites_of(std::move(rows));
}

asio::awaitable<Result<std::vector<std::string>>> tags(pg::Pool pool) {
    auto rows = co_await pool.query(kTags);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<std::string> out;
    for (const pg::Row& row : *rows) {
        auto tag = row.get<std::string>(0);
        if (!tag) {
            co_return std::unexpected(Error::of_database(std::move(tag.error())));
        }
        out.push_back(std::move(*tag));
    }
    co_return out;
}

asio::awaitable<Result<std::vector<Device>>> filtered(pg::Pool pool, DeviceFilter filter) {
    const std::optional<std::string> pattern = pattern_of(filter);
    auto rows = co_await pool.query(kFiltered, pattern, filter.tags, filter.site);
    co_return devices_of(std::move(rows));
}

asio::awaitable<Result<NamePage>> list(pg::Pool pool, DeviceFilter filter,
                                       std::optional<std::string> after, std::int32_t first) {
    const std::optional<std::string> pattern = pattern_of(filter);
    const std::int64_t limit = std::int64_t(first) + 1;
    auto rows = co_await pool.query(kPage, pattern, filter.tags, filter.site, after, limit);
    auto devices = devices_of(std::move(rows));
    if (!devices) {
        co_return std::unexpected(std::move(devices.error()));
    }
    auto count = co_await pool.query_value<std::int64_t>(kCount, pattern, filter.tags, filter.site);
    if (!count) {
        co_return std::unexpected(Error::of_database(std::move(count.error())));
    }
    NamePage page;
    page.total = *count;
    page.has_next = devices->size() > static_cast<std::size_t>(first);
    if (page.has_next) {
        devices->resize(static_cast<std::size_t>(first));
    }
    page.devices = std::move(*devices);
    co_return page;
}

asio::awaitable<pg::Result<void>> replace_tags(pg::Executor db, DeviceId id,
                                               std::vector<std::string> tags) {
    auto removed = co_await db.execute(kDeleteTags, id);
    if (!removed) {
        co_return std::unexpected(std::move(removed.error()));
    }
    auto added = co_await db.execute(kInsertTags, id, tags);
    if (!added) {
        co_return std::unexpected(std::move(added.error()));
    }
    co_return pg::Result<void>{};
}

std::string like_pattern(std::string_view filter) {
    std::string out = "%";
    for (char c : filter) {
        if (c == '%' || c == '_' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

}  // namespace store

namespace remote {

asio::awaitable<pg::Result<void>> write_rdp(pg::Executor db, DeviceId id, RdpSettings settings) {
    const std::int32_t port = settings.port;
    const std::string security(stored(settings.security));
    const std::string resize(stored(settings.resize_method));
    auto done = co_await db.execute(kWriteRdp, id, settings.enabled, port, settings.username,
                                    settings.domain, security, settings.ignore_certificate, resize,
                                    settings.audio_out, settings.microphone, settings.shared_drive);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<void>> write_vnc(pg::Executor db, DeviceId id, VncSettings settings) {
    const std::int32_t port = settings.port;
    auto done = co_await db.execute(kWriteVnc, id, settings.enabled, port, settings.username);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<void>> write_transfer(pg::Executor db, DeviceId id,
                                                 TransferPolicy transfer) {
    auto done = co_await db.execute(kWriteTransfer, id, transfer.upload, transfer.download,
                                    transfer.copy, transfer.paste);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace remote

}  // namespace hub::fleet::devices
