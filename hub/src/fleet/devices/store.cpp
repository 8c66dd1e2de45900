/*
 * Runs the fleet's SQL against PostgreSQL and turns the rows into sites and devices, or database
 * failures into `Error` values. The statements are constants built on one shared device read, and
 * small helpers turn their rows into a list, an optional or a not-found error. Plain reads go
 * through a pool. Locks and writes take an executor, so a caller can join several of them in one
 * transaction. Creating, updating and deleting a device each open a transaction of their own on
 * that executor and commit it last, after every step has succeeded.
 */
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

// `IS DISTINCT FROM` treats null as an ordinary value, so a device with no distribution yet gets
// its first one, while reporting the same value again matches no row and leaves the row untouched.
// A plain `<>` would give null for the first case and never write it.
constexpr std::string_view kRecordDistribution =
    "UPDATE devices.devices SET distribution = $2 WHERE id = $1 AND distribution IS DISTINCT FROM "
    "$2";
// The condition on 'other' lets detection fill in an operating system only while none is set; one
// already stored stays as it is.
constexpr std::string_view kRecordDetectedOs =
    "UPDATE devices.devices SET os = $2 WHERE id = $1 AND os = 'other'";
constexpr std::string_view kFetch = PELKO_DEVICE_READ " WHERE d.id = $1";
// The chosen wake relay: its device and SSH rows held until the relay is set.
constexpr std::string_view kFetchShared = PELKO_DEVICE_READ " WHERE d.id = $1 FOR SHARE OF d, s";
// Locks the device row alone, not its settings rows. The lock is held until the transaction ends,
// so the device returned by `delete_device` is the one its DELETE then removes.
constexpr std::string_view kFetchForDelete = PELKO_DEVICE_READ " WHERE d.id = $1 FOR UPDATE OF d";
// The "C" collation sorts by bytes, whatever the database's locale: "Zeta" comes before "alpha".
constexpr std::string_view kAll = PELKO_DEVICE_READ " ORDER BY d.name COLLATE \"C\"";
// There is no ORDER BY, so the rows come in no fixed order. Unknown ids are simply absent, and an
// id given twice still yields one device.
constexpr std::string_view kByIds = PELKO_DEVICE_READ " WHERE d.id = ANY($1)";
// Sorted by name across all the given sites together, not grouped by site.
constexpr std::string_view kBySites =
    PELKO_DEVICE_READ " WHERE d.site_id = ANY($1) ORDER BY d.name COLLATE \"C\"";
constexpr std::string_view kFiltered =
    PELKO_DEVICE_READ " WHERE " PELKO_DEVICE_FILTER " ORDER BY d.name COLLATE \"C\"";
// Keyset paging: $4 is the last name of the previous page, or null for the first page. The
// comparison and the ORDER BY must use the same collation, or names would be skipped or repeated
// between pages. The comparison is strict, so the device the cursor names is not returned again.
constexpr std::string_view kPage = PELKO_DEVICE_READ " WHERE " PELKO_DEVICE_FILTER
                                                     " AND ($4::text IS NULL OR d.name COLLATE "
                                                     "\"C\" > $4) ORDER BY d.name COLLATE \"C\" "
                                                     "LIMIT $5";
// The filter touches only `d` and a subquery on the tags, so the count needs none of the settings
// joins. It has no cursor condition: the total covers the whole filtered list, not what is left
// after `after`.
constexpr std::string_view kCount =
    "SELECT count(*) FROM devices.devices d WHERE " PELKO_DEVICE_FILTER;

#undef PELKO_DEVICE_READ
#undef PELKO_DEVICE_FILTER

constexpr std::string_view kLock = "SELECT id FROM devices.devices WHERE id = $1 FOR UPDATE";
// No row means the site does not exist; a row holding null means the site has no relay.
// `wake_relay` tells the two apart.
constexpr std::string_view kWakeRelay =
    "SELECT wake_relay_device_id FROM devices.sites WHERE id = $1";
constexpr std::string_view kSitesByIds =
    "SELECT id, name, subnet, wake_relay_device_id FROM devices.sites WHERE id = ANY($1) "
    "ORDER BY name COLLATE \"C\"";
constexpr std::string_view kSites =
    "SELECT id, name, subnet, wake_relay_device_id FROM devices.sites ORDER BY name COLLATE \"C\"";
// With DISTINCT, PostgreSQL sorts only by selected expressions, hence ORDER BY 1, which takes the
// collation over from the column.
constexpr std::string_view kTags =
    "SELECT DISTINCT tag COLLATE \"C\" AS tag FROM devices.device_tags ORDER BY 1";
constexpr std::string_view kDeleteTags = "DELETE FROM devices.device_tags WHERE device_id = $1";
// `unnest` gives one row per array element, so one statement stores the whole list, and an empty
// list inserts nothing.
constexpr std::string_view kInsertTags =
    "INSERT INTO devices.device_tags (device_id, tag) SELECT $1, unnest($2::text[])";
// Overwrites every column, so a null domain clears the stored one. As an UPDATE it needs the
// device's row to exist already, also for a new device: `create_device` itself inserts only the
// device and SSH rows before this runs. Without the RDP row, the inner joins of the read at its
// end would find no device.
constexpr std::string_view kWriteRdp =
    "UPDATE devices.rdp_settings SET enabled = $2, port = $3, username = $4, domain = $5, "
    "security = $6, ignore_certificate = $7, resize_method = $8, audio_out = $9, microphone = "
    "$10, shared_drive = $11 WHERE device_id = $1";
constexpr std::string_view kWriteVnc =
    "UPDATE devices.vnc_settings SET enabled = $2, port = $3, username = $4 WHERE device_id = $1";
constexpr std::string_view kWriteTransfer =
    "UPDATE devices.devices SET transfer_upload = $2, transfer_download = $3, transfer_copy = "
    "$4, transfer_paste = $5 WHERE id = $1";

// Returns the same four columns, in the same order, as the other site statements, because
// `sites_of` reads all of them through `records::to_site`. A column added to one has to be added
// to each.
constexpr std::string_view kInsertSite =
    "INSERT INTO devices.sites (id, name, subnet) VALUES ($1, $2, $3) RETURNING id, name, "
    "subnet, wake_relay_device_id";
constexpr std::string_view kLockSite =
    "SELECT id, name, subnet, wake_relay_device_id FROM devices.sites WHERE id = $1 FOR UPDATE";
// A null $2 clears the relay. An unknown site updates nothing and so returns no row, which
// `found_site` reports as not found.
constexpr std::string_view kSetWakeRelay =
    "UPDATE devices.sites SET wake_relay_device_id = $2 WHERE id = $1 RETURNING id, name, "
    "subnet, wake_relay_device_id";

// $7 fills both timestamps, so a new device starts with equal creation and update times. The ip is
// $8, bound last although it stands in the middle of the column list.
constexpr std::string_view kInsertDevice =
    "INSERT INTO devices.devices (id, site_id, name, host, ip, kind, os, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $8, $5, $6, $7, $7)";
constexpr std::string_view kInsertSsh =
    "INSERT INTO devices.ssh_settings (device_id, enabled, port, username, auth) VALUES ($1, $2, "
    "$3, $4, $5)";
// The double cast makes the parameter travel as text and lets the server turn it into a `macaddr`.
// Null address and null limit are stored as null.
constexpr std::string_view kWriteAccess =
    "UPDATE devices.devices SET mac_address = $2::text::macaddr, metrics_source = $3, "
    "session_limit = $4 WHERE id = $1";

// A null parameter keeps the stored value, so none of the COALESCE columns can be cleared here.
// The ip follows the host instead: without a new host it stays, and with one it is replaced even
// by null. A device moved from a literal address to a host name therefore does not keep the old
// ip.
constexpr std::string_view kUpdateDevice =
    "UPDATE devices.devices SET site_id = COALESCE($2, site_id), name = COALESCE($3, name), host "
    "= COALESCE($4, host), kind = COALESCE($5, kind), os = COALESCE($6, os), maintenance = "
    "COALESCE($7, maintenance), updated_at = $8, ip = CASE WHEN $4::text IS NULL THEN ip ELSE "
    "$9::inet END WHERE id = $1";
constexpr std::string_view kUpdateSsh =
    "UPDATE devices.ssh_settings SET enabled = $2, port = $3, username = $4, auth = $5 WHERE "
    "device_id = $1";
// The address and the limit can be cleared, so null alone cannot mean "keep": the flags $2 and $5
// say whether a value was given. With $2 true and $3 null the address is removed; with $2 false it
// stays whatever $3 holds. The metrics source has no cleared state, so for it COALESCE is enough.
constexpr std::string_view kChangeAccess =
    "UPDATE devices.devices SET mac_address = CASE WHEN $2 THEN $3::text::macaddr ELSE "
    "mac_address END, metrics_source = COALESCE($4, metrics_source), session_limit = CASE WHEN "
    "$5 THEN $6 ELSE session_limit END WHERE id = $1";
// Takes the device out of the relay role where it no longer fits. With $3 true (SSH switched off)
// it is released wherever it is the relay. With $3 false and no new site, COALESCE yields the
// row's own id, `id <> id` is false and nothing changes. If it is the relay of site A and $2 is B,
// A differs from B and A loses it; if $2 is A again, A keeps it.
constexpr std::string_view kReleaseRelay =
    "UPDATE devices.sites SET wake_relay_device_id = NULL WHERE wake_relay_device_id = $1 AND "
    "($3 OR id <> COALESCE($2, id))";
constexpr std::string_view kDeleteDevice = "DELETE FROM devices.devices WHERE id = $1";

// All or nothing: a row set that cannot be converted fails the whole call instead of returning
// part of the list. An empty row set is a success with an empty list.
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

// The first row that cannot be read ends the loop with its error, and the sites read before it are
// dropped.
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

// Meant for statements that select one site by id: it takes the first row and ignores others. No
// row is a success holding an empty optional, not an error.
Result<std::optional<Site>> site_of(pg::Result<pg::Rows> rows) {
    auto sites = sites_of(std::move(rows));
    if (!sites) {
        return std::unexpected(std::move(sites.error()));
    }
    if (sites->empty()) {
        return std::optional<Site>();
    }
    return std::move(sites->front());
}

// Turns the empty case of `site_of` into a not-found error that names the id. The value is wrapped
// twice, in the result and in the optional, hence the double dereference.
Result<Site> found_site(pg::Result<pg::Rows> rows, SiteId id) {
    auto site = site_of(std::move(rows));
    if (!site) {
        return std::unexpected(std::move(site.error()));
    }
    if (!*site) {
        return std::unexpected(Error::not_found(Missing{id}));
    }
    return std::move(**site);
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

// No name gives null, which switches the name condition off in the SQL. An empty name gives "%%",
// which matches every name, so both list the same devices.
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

// The row lock lasts until the end of the transaction that `db` runs in, so it protects later
// steps only when they use the same transaction. An unknown device is an error, since there is no
// row to hold.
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

// Gives the site's relay device, an empty optional when it has none, and a not-found error only
// when the site itself is unknown.
asio::awaitable<Result<std::optional<Device>>> wake_relay(pg::Pool pool, SiteId site) {
    auto rows = co_await pool.query(kWakeRelay, site);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::unexpected(Error::not_found(Missing{site}));
    }
    // Read as an optional, so a null column is a value here and the error branch is left for a
    // column that cannot be read.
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

// The row count is not passed on: success covers a new value, an unchanged one and an unknown
// device alike.
asio::awaitable<Result<void>> record_distribution(pg::Pool pool, DeviceId id,
                                                  std::string distribution) {
    auto done = co_await pool.execute(kRecordDistribution, id, distribution);
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return Result<void>{};
}

// Returns the number of rows changed: 1 when the operating system was filled in, 0 when the device
// is unknown or already has one other than 'other'.
asio::awaitable<Result<std::int64_t>> record_detected_os(pg::Pool pool, DeviceId id,
                                                         OperatingSystem os) {
    const std::string word(stored(os));
    auto done = co_await pool.execute(kRecordDetectedOs, id, word);
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return *done;
}

namespace store {

// Reads through the caller's executor, so inside a transaction it sees that transaction's own
// uncommitted writes. `create_device` and `update_device` depend on this to return what they have
// just stored; `get` below reads through the pool and would not see it.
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

// Sorted by site name, not in the order of `ids`, and unknown ids are left out, so match results
// by id and not by position.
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

// The arguments follow the filter's $1 to $3. An empty tag list has cardinality 0 and filters
// nothing; otherwise a device must carry every tag given.
asio::awaitable<Result<std::vector<Device>>> filtered(pg::Pool pool, DeviceFilter filter) {
    const std::optional<std::string> pattern = pattern_of(filter);
    auto rows = co_await pool.query(kFiltered, pattern, filter.tags, filter.site);
    co_return devices_of(std::move(rows));
}

// Returns one page of the name-ordered list, with the total and whether more follows. `first` is
// the page size and must not be negative.
asio::awaitable<Result<NamePage>> list(pg::Pool pool, DeviceFilter filter,
                                       std::optional<std::string> after, std::int32_t first) {
    const std::optional<std::string> pattern = pattern_of(filter);
    // Asks for one row more than the page holds, to learn whether another page exists. The sum is
    // made in 64 bits, so the largest 32-bit `first` does not overflow.
    const std::int64_t limit = std::int64_t(first) + 1;
    auto rows = co_await pool.query(kPage, pattern, filter.tags, filter.site, after, limit);
    auto devices = devices_of(std::move(rows));
    if (!devices) {
        co_return std::unexpected(std::move(devices.error()));
    }
    // Uses the same pattern, tags and site as the page, so total and page describe the same
    // selection.
    auto count = co_await pool.query_value<std::int64_t>(kCount, pattern, filter.tags, filter.site);
    if (!count) {
        co_return std::unexpected(Error::of_database(std::move(count.error())));
    }
    NamePage page;
    page.total = *count;
    // With `first` 20 the query asks for 21 rows. If 21 come back, a next page exists and the
    // extra device is cut off; with 20 or fewer this is the last page.
    page.has_next = devices->size() > static_cast<std::size_t>(first);
    if (page.has_next) {
        devices->resize(static_cast<std::size_t>(first));
    }
    page.devices = std::move(*devices);
    co_return page;
}

// Deletes the old tags and then inserts the new ones, so it should run in a transaction: a failed
// insert would otherwise leave the device without tags. The raw database error is returned because
// the callers translate it differently, `create_device` through `records::write_error` and
// `update_device` as a plain database error.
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

// A missing device is an empty optional here, not an error, which leaves it to the caller to
// report a relay that does not exist. The shared locks make changes to the device or its SSH
// settings wait until the transaction ends.
asio::awaitable<Result<std::optional<Device>>> fetch_shared(pg::Executor db, DeviceId id) {
    auto rows = co_await db.query(kFetchShared, id);
    auto devices = devices_of(std::move(rows));
    if (!devices) {
        co_return std::unexpected(std::move(devices.error()));
    }
    if (devices->empty()) {
        co_return std::optional<Device>();
    }
    co_return std::move(devices->front());
}

asio::awaitable<Result<Site>> insert_site(pg::Executor db, SiteId id, NewSite site) {
    const pg::Cidr subnet{site.subnet.address(), site.subnet.prefix()};
    auto rows = co_await db.query(kInsertSite, id, site.name, subnet);
    // Checked before `found_site`, which would report any failure as a plain database error;
    // `write_error` can turn a broken constraint into a more fitting one.
    if (!rows) {
        co_return std::unexpected(records::write_error(std::move(rows.error())));
    }
    co_return found_site(std::move(rows), id);
}

// Holds the site row until the caller's transaction ends, so its relay cannot be changed by others
// between this read and `set_wake_relay`.
asio::awaitable<Result<Site>> lock_site(pg::Executor db, SiteId id) {
    auto rows = co_await db.query(kLockSite, id);
    co_return found_site(std::move(rows), id);
}

asio::awaitable<Result<Site>> set_wake_relay(pg::Executor db, SiteId id,
                                             std::optional<DeviceId> relay) {
    auto rows = co_await db.query(kSetWakeRelay, id, relay);
    co_return found_site(std::move(rows), id);
}

// Writes the device, its tags, its SSH row and its remote settings, then reads the whole back.
// Each failure returns before the commit, so no partly written device is committed.
asio::awaitable<Result<Device>> create_device(pg::Executor db, DeviceId id, NewDevice device,
                                              Instant at) {
    auto nested = co_await pg::begin(db);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    // Set only when the host text is itself an IP address; for a host name the column is stored as
    // null.
    const std::optional<IpAddr> ip = scalars::parse_ip(device.host);
    const std::string os(stored(device.os));
    // The device row goes first because `remote::write_new` later updates it with the MAC address,
    // metrics source, session limit and transfer policy.
    auto inserted = co_await nested->execute(kInsertDevice, id, device.site_id, device.name,
                                             device.host, device.kind, os, at, ip);
    if (!inserted) {
        co_return std::unexpected(records::write_error(std::move(inserted.error())));
    }
    auto tagged = co_await replace_tags(*nested, id, device.tags);
    if (!tagged) {
        co_return std::unexpected(records::write_error(std::move(tagged.error())));
    }
    const std::int32_t port = device.ssh.port;
    const std::string auth(stored(device.ssh.auth));
    auto ssh = co_await nested->execute(kInsertSsh, id, device.ssh.enabled, port,
                                        device.ssh.username, auth);
    if (!ssh) {
        co_return std::unexpected(records::write_error(std::move(ssh.error())));
    }
    auto remote = co_await remote::write_new(*nested, id, device.remote);
    if (!remote) {
        co_return std::unexpected(std::move(remote.error()));
    }
    // Read before the commit and through the same transaction, so the result is the stored form,
    // with the tags in their sorted order, and a failed read still prevents the commit.
    auto stored_device = co_await fetch(*nested, id);
    if (!stored_device) {
        co_return std::unexpected(std::move(stored_device.error()));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    co_return std::move(*stored_device);
}

// Applies only the parts present in `change`; the optional groups are replaced as a whole, not
// field by field. As in `create_device`, one failing step prevents the commit of all.
asio::awaitable<Result<Device>> update_device(pg::Executor db, DeviceId id, DeviceChange change,
                                              Instant at) {
    auto nested = co_await pg::begin(db);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    std::optional<std::string> os;
    if (change.os) {
        os = std::string(stored(*change.os));
    }
    const std::optional<IpAddr> ip = change.ip();
    auto updated =
        co_await nested->execute(kUpdateDevice, id, change.site_id, change.name, change.host,
                                 change.kind, os, change.maintenance, at, ip);
    if (!updated) {
        co_return std::unexpected(records::write_error(std::move(updated.error())));
    }
    // The update matches by id alone and sets `updated_at` even when nothing else changes, so zero
    // rows can only mean an unknown device. Stopping here keeps the later steps from running for
    // it.
    if (*updated == 0) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    // An absent list keeps the tags; a present but empty one removes them all.
    if (change.tags) {
        auto tagged = co_await replace_tags(*nested, id, *change.tags);
        if (!tagged) {
            co_return std::unexpected(Error::of_database(std::move(tagged.error())));
        }
    }
    if (change.ssh) {
        const std::int32_t port = change.ssh->port;
        const std::string auth(stored(change.ssh->auth));
        auto ssh = co_await nested->execute(kUpdateSsh, id, change.ssh->enabled, port,
                                            change.ssh->username, auth);
        if (!ssh) {
            co_return std::unexpected(Error::of_database(std::move(ssh.error())));
        }
    }
    auto remote = co_await remote::write_change(*nested, id, change.remote);
    if (!remote) {
        co_return std::unexpected(std::move(remote.error()));
    }
    // True only when this change carries SSH settings that are disabled. A change without SSH
    // settings leaves it false, even if SSH was already off.
    const bool ssh_off = change.ssh && !change.ssh->enabled;
    // Runs on every update and leaves it to the SQL to decide whether a site loses its relay.
    // Sharing the transaction means a moved device is never committed while still the relay of its
    // former site.
    auto released = co_await remote::release_relay(*nested, id, change.site_id, ssh_off);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    auto stored_device = co_await fetch(*nested, id);
    if (!stored_device) {
        co_return std::unexpected(std::move(stored_device.error()));
    }
    auto done = co_await nested->commit();
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return std::move(*stored_device);
}

// Returns the device as it was just before the deletion.
asio::awaitable<Result<Device>> delete_device(pg::Executor db, DeviceId id) {
    auto nested = co_await pg::begin(db);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    // Has to come before the DELETE, as the device's settings and tags are needed for the return
    // value. An unknown id ends here with not found.
    auto rows = co_await nested->query(kFetchForDelete, id);
    auto device = one_device(std::move(rows), id);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    auto deleted = co_await nested->execute(kDeleteDevice, id);
    if (!deleted) {
        co_return std::unexpected(Error::of_database(std::move(deleted.error())));
    }
    if (*deleted == 0) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    auto done = co_await nested->commit();
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return std::move(*device);
}

// Builds a "contains" pattern in which the user's text is literal: `%`, `_` and the backslash each
// get a backslash before them, the escape character the filter's ILIKE declares. "a_b%" becomes
// "%a\_b\%%", where only the outer percent signs are wildcards. Without this, "_" would match any
// character.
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

// Stores the enums as their words and replaces all settings at once. Like `write_vnc` and
// `write_transfer` it returns the raw database error, so that `write_new` and `write_change` can
// each translate it in their own way.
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

// Writes the four permissions together on the device row itself, not in a settings table, so a
// policy is always replaced whole.
asio::awaitable<pg::Result<void>> write_transfer(pg::Executor db, DeviceId id,
                                                 TransferPolicy transfer) {
    auto done = co_await db.execute(kWriteTransfer, id, transfer.upload, transfer.download,
                                    transfer.copy, transfer.paste);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

// Fills in the remote settings of a device just inserted, with every value written, defaults
// included. It opens no transaction, so the caller has to supply one to keep the four statements
// together.
asio::awaitable<Result<void>> write_new(pg::Executor db, DeviceId id, RemoteForm remote) {
    auto rdp = co_await write_rdp(db, id, remote.rdp);
    if (!rdp) {
        co_return std::unexpected(records::write_error(std::move(rdp.error())));
    }
    auto vnc = co_await write_vnc(db, id, remote.vnc);
    if (!vnc) {
        co_return std::unexpected(records::write_error(std::move(vnc.error())));
    }
    // Stays null without an address, and the column is then stored as null.
    std::optional<std::string> mac;
    if (remote.mac_address) {
        mac = remote.mac_address->to_string();
    }
    const std::string source(stored(remote.metrics_source));
    std::optional<std::int32_t> limit;
    if (remote.session_limit) {
        limit = *remote.session_limit;
    }
    auto access = co_await db.execute(kWriteAccess, id, mac, source, limit);
    if (!access) {
        co_return std::unexpected(records::write_error(std::move(access.error())));
    }
    auto transfer = co_await write_transfer(db, id, remote.transfer);
    if (!transfer) {
        co_return std::unexpected(records::write_error(std::move(transfer.error())));
    }
    co_return Result<void>{};
}

// Writes only the groups that are present. It opens no transaction and relies on the one
// `update_device` passes in.
asio::awaitable<Result<void>> write_change(pg::Executor db, DeviceId id, RemoteChange change) {
    if (change.rdp) {
        auto rdp = co_await write_rdp(db, id, *change.rdp);
        if (!rdp) {
            co_return std::unexpected(Error::of_database(std::move(rdp.error())));
        }
    }
    if (change.vnc) {
        auto vnc = co_await write_vnc(db, id, *change.vnc);
        if (!vnc) {
            co_return std::unexpected(Error::of_database(std::move(vnc.error())));
        }
    }
    if (change.transfer) {
        auto transfer = co_await write_transfer(db, id, *change.transfer);
        if (!transfer) {
            co_return std::unexpected(Error::of_database(std::move(transfer.error())));
        }
    }
    // The field has three states. `Unchanged` gives false and the column stays; an address gives
    // true with its text; the remaining state gives true with `mac` still null, which clears the
    // column.
    const bool mac_given = !std::holds_alternative<Unchanged>(change.mac_address);
    std::optional<std::string> mac;
    if (const MacAddress* m = std::get_if<MacAddress>(&change.mac_address)) {
        mac = m->to_string();
    }
    // Null means keep the stored source, through the COALESCE in `kChangeAccess`.
    std::optional<std::string> source;
    if (change.metrics_source) {
        source = std::string(stored(*change.metrics_source));
    }
    // The same three states as for the address: a limit of 5 is sent as true and 5, a removed one
    // as true and null, an untouched one as false and null.
    const bool limit_given = !std::holds_alternative<Unchanged>(change.session_limit);
    std::optional<std::int32_t> limit;
    if (const std::uint8_t* l = std::get_if<std::uint8_t>(&change.session_limit)) {
        limit = *l;
    }
    // Runs even when none of the three values is given; the statement then writes each column back
    // to itself.
    auto access =
        co_await db.execute(kChangeAccess, id, mac_given, mac, source, limit_given, limit);
    if (!access) {
        co_return std::unexpected(Error::of_database(std::move(access.error())));
    }
    co_return Result<void>{};
}

// Succeeds whether or not the device was a relay, as the number of sites changed is not reported.
// A `new_site` equal to the current site releases nothing by itself.
asio::awaitable<Result<void>> release_relay(pg::Executor db, DeviceId id,
                                            std::optional<SiteId> new_site, bool ssh_off) {
    auto done = co_await db.execute(kReleaseRelay, id, new_site, ssh_off);
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return Result<void>{};
}

}  // namespace remote

}  // namespace hub::fleet::devices
