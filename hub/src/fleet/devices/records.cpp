/*
 * Reads database rows into raw row structs, then converts those into checked `Device` and `Site`
 * records. `DeviceRow::from_row` only fetches columns; `to_device` and `to_remote` then parse the
 * words, ports and addresses, so a column error and a bad stored value arise at separate steps.
 * Both travel as `pg::Error`, and the first one ends the read. In the other direction,
 * `write_error` maps a failed write to a field problem by the name of the violated constraint.
 */
#include "fleet/devices/records.hpp"

#include <fmt/format.h>

#include <utility>

namespace hub::fleet::devices::records {

namespace {

// Uses the `Type` kind, so a bad stored value reaches callers as a database error and not as a
// field problem for the operator.
pg::Error decode_error(std::string message) {
    return pg::Error{.kind = pg::ErrorKind::Type,
                     .message = "a stored device value cannot be read: " + std::move(message)};
}

// Carries a parse result over to the database error type, keeping the text of `describe`, such as
// "unknown ssh auth 'key'", inside the message.
template <class T>
pg::Result<T> known(std::expected<T, UnknownValue> value) {
    if (!value) {
        return std::unexpected(decode_error(describe(value.error())));
    }
    return *value;
}

// Checks the range before narrowing, since 65536 cast to 16 bits would turn into 0. Zero is
// accepted here, although the rules for new input start at 1.
pg::Result<std::uint16_t> port(std::int32_t stored, std::string_view what) {
    if (stored < 0 || stored > 65535) {
        return std::unexpected(decode_error(fmt::format("{} {} is out of range", what, stored)));
    }
    return static_cast<std::uint16_t>(stored);
}

// Reads each column by name into its member; the first failure is kept.
class Reader {
  public:
    explicit Reader(const pg::Row& row) : row_(row) {}

    // `T` is deduced from the member passed in, so changing a field's type in `DeviceRow` or
    // `RemoteRow` also changes the type its column is read as. `into` keeps its old value on
    // failure.
    template <class T>
    void operator()(std::string_view column, T& into) {
        // Once a column has failed, later calls do nothing. That lets `from_row` list its columns
        // without a check after each, and keeps the first error from being replaced.
        if (failed_) {
            return;
        }
        auto v = row_.get<T>(column);
        if (!v) {
            failed_ = std::move(v.error());
            return;
        }
        into = std::move(*v);
    }

    std::optional<pg::Error> failed_;

  private:
    // Held by reference, so the row must outlive the reader.
    const pg::Row& row_;
};

}  // namespace

// Words and numbers stay as stored here; their meaning is checked in `to_device`. The column names
// must match those the query returns, including the unprefixed `enabled`, `port`, `username` and
// `auth`, which hold the SSH settings.
pg::Result<DeviceRow> DeviceRow::from_row(const pg::Row& row) {
    DeviceRow d;
    Reader r(row);
    r("id", d.id);
    r("site_id", d.site_id);
    r("name", d.name);
    r("host", d.host);
    r("ip", d.ip);
    r("kind", d.kind);
    r("os", d.os);
    r("maintenance", d.maintenance);
    r("distribution", d.distribution);
    r("created_at", d.created_at);
    r("updated_at", d.updated_at);
    r("enabled", d.enabled);
    r("port", d.port);
    r("username", d.username);
    r("auth", d.auth);
    r("tags", d.tags);
    RemoteRow& m = d.remote;
    r("rdp_enabled", m.rdp_enabled);
    r("rdp_port", m.rdp_port);
    r("rdp_username", m.rdp_username);
    r("rdp_domain", m.rdp_domain);
    r("rdp_security", m.rdp_security);
    r("rdp_ignore_certificate", m.rdp_ignore_certificate);
    r("rdp_resize_method", m.rdp_resize_method);
    r("rdp_audio_out", m.rdp_audio_out);
    r("rdp_microphone", m.rdp_microphone);
    r("rdp_shared_drive", m.rdp_shared_drive);
    r("vnc_enabled", m.vnc_enabled);
    r("vnc_port", m.vnc_port);
    r("vnc_username", m.vnc_username);
    r("mac_address", m.mac_address);
    r("metrics_source", m.metrics_source);
    r("session_limit", m.session_limit);
    r("transfer_upload", m.transfer_upload);
    r("transfer_download", m.transfer_download);
    r("transfer_copy", m.transfer_copy);
    r("transfer_paste", m.transfer_paste);
    // The single check for all the reads above. Without it, a row with a failed column would pass
    // on as defaults from that column onwards.
    if (r.failed_) {
        return std::unexpected(std::move(*r.failed_));
    }
    return d;
}

// Takes the row by value so that its strings can be moved into the result. The checks run in a
// fixed order and the first failure is returned, so a row with a bad RDP port and a bad MAC
// address reports only the port.
pg::Result<RemoteAccess> to_remote(RemoteRow row) {
    RemoteAccess out;
    auto rdp_port = port(row.rdp_port, "rdp port");
    if (!rdp_port) {
        return std::unexpected(rdp_port.error());
    }
    auto security = known(rdp_security_from_str(row.rdp_security));
    if (!security) {
        return std::unexpected(security.error());
    }
    auto resize = known(resize_method_from_str(row.rdp_resize_method));
    if (!resize) {
        return std::unexpected(resize.error());
    }
    auto vnc_port = port(row.vnc_port, "vnc port");
    if (!vnc_port) {
        return std::unexpected(vnc_port.error());
    }
    if (row.mac_address) {
        // Stored addresses pass the same parser as typed ones, so an all-zero or group address in
        // the database fails the read. A null column skips this and leaves the address absent.
        auto mac = MacAddress::from_str(*row.mac_address);
        if (!mac) {
            return std::unexpected(decode_error(std::string(display(mac.error()))));
        }
        out.mac_address = *mac;
    }
    auto source = known(metrics_source_from_str(row.metrics_source));
    if (!source) {
        return std::unexpected(source.error());
    }
    auto limit = session_limit(row.session_limit);
    if (!limit) {
        return std::unexpected(limit.error());
    }
    out.rdp = RdpSettings{.enabled = row.rdp_enabled,
                          .port = *rdp_port,
                          .username = std::move(row.rdp_username),
                          .domain = std::move(row.rdp_domain),
                          .security = *security,
                          .ignore_certificate = row.rdp_ignore_certificate,
                          .resize_method = *resize,
                          .audio_out = row.rdp_audio_out,
                          .microphone = row.rdp_microphone,
                          .shared_drive = row.rdp_shared_drive};
    out.vnc = VncSettings{
        .enabled = row.vnc_enabled, .port = *vnc_port, .username = std::move(row.vnc_username)};
    out.metrics_source = *source;
    out.session_limit = *limit;
    out.transfer = TransferPolicy{.upload = row.transfer_upload,
                                  .download = row.transfer_download,
                                  .copy = row.transfer_copy,
                                  .paste = row.transfer_paste};
    return out;
}

pg::Result<Device> to_device(DeviceRow row) {
    // Moves out only the `remote` part; the other members of `row` are still intact and are used
    // below.
    auto remote = to_remote(std::move(row.remote));
    if (!remote) {
        return std::unexpected(remote.error());
    }
    auto os = known(operating_system_from_str(row.os));
    if (!os) {
        return std::unexpected(os.error());
    }
    auto ssh_port = port(row.port, "ssh port");
    if (!ssh_port) {
        return std::unexpected(ssh_port.error());
    }
    auto auth = known(ssh_auth_from_str(row.auth));
    if (!auth) {
        return std::unexpected(auth.error());
    }
    std::optional<std::string> dist;
    if (row.distribution) {
        // An absent distribution is fine, but one that is present must pass the check; a bad one
        // fails the device instead of being dropped.
        auto d = known(distribution(*row.distribution));
        if (!d) {
            return std::unexpected(d.error());
        }
        dist = std::move(*d);
    }
    return Device{.id = row.id,
                  .site_id = row.site_id,
                  .name = std::move(row.name),
                  .host = std::move(row.host),
                  .ip = row.ip,
                  .kind = std::move(row.kind),
                  .os = *os,
                  .distribution = std::move(dist),
                  .maintenance = row.maintenance,
                  .tags = std::move(row.tags),
                  .ssh = SshSettings{.enabled = row.enabled,
                                     .port = *ssh_port,
                                     .username = std::move(row.username),
                                     .auth = *auth},
                  .remote = std::move(*remote),
                  .created_at = row.created_at,
                  .updated_at = row.updated_at};
}

// All or nothing: one unreadable row discards the devices already converted, and the caller gets
// that row's error instead of a shorter list.
pg::Result<std::vector<Device>> to_devices(const pg::Rows& rows) {
    std::vector<Device> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
        auto read = DeviceRow::from_row(row);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        auto device = to_device(std::move(*read));
        if (!device) {
            return std::unexpected(std::move(device.error()));
        }
        out.push_back(std::move(*device));
    }
    return out;
}

// Accepts 1 to 32 bytes of the listed ASCII characters. "debian-12" passes, while "Debian" fails
// on its capital and any non-ASCII letter fails on its bytes.
std::expected<std::string, UnknownValue> distribution(std::string_view text) {
    bool ok = !text.empty() && text.size() <= 32;
    for (char c : text) {
        ok = ok &&
             ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    }
    if (!ok) {
        return std::unexpected(UnknownValue{"distribution", std::string(text)});
    }
    return std::string(text);
}

// The bound of 255 is what the one-byte `SessionLimit` can hold, wider than the 100 the rules
// allow for input, so a stored 150 still reads. A stored 0 is an error; only null means no limit.
pg::Result<SessionLimit> session_limit(std::optional<std::int32_t> stored) {
    if (!stored) {
        return SessionLimit{};
    }
    if (*stored < 1 || *stored > 255) {
        return std::unexpected(
            decode_error(fmt::format("session limit {} is out of range", *stored)));
    }
    return SessionLimit{static_cast<std::uint8_t>(*stored)};
}

pg::Result<Site> to_site(const pg::Row& row) {
    auto id = row.get<SiteId>("id");
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    auto name = row.get<std::string>("name");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto subnet = row.get<pg::Cidr>("subnet");
    if (!subnet) {
        return std::unexpected(std::move(subnet.error()));
    }
    // Two layers: the outer result says whether the column could be read, the inner optional
    // whether a relay is set. A null column is a success holding an empty optional.
    auto relay = row.get<std::optional<DeviceId>>("wake_relay_device_id");
    if (!relay) {
        return std::unexpected(std::move(relay.error()));
    }
    return Site{*id, std::move(*name), *subnet, *relay};
}

Error write_error(pg::Error error) {
    // A reference into `error`, so `error` must not be moved from until the comparisons are done.
    const std::string& c = error.constraint;
    // These strings must equal the constraint names in the database. If one is renamed there, its
    // violation falls through to the last line and becomes a plain database error.
    if (c == "sites_name_key" || c == "devices_name_key") {
        return Error::validation(
            {api_errors::FieldError::make("name", "That name is already taken. Choose another.")});
    }
    if (c == "sites_subnet_key" || c == "sites_subnet_no_overlap") {
        return Error::validation({api_errors::FieldError::make(
            "subnet", "This subnet overlaps an existing site subnet.")});
    }
    // The site is found to be missing only when the write fails, because the rules do not look it
    // up.
    if (c == "devices_site_id_fkey") {
        return Error::validation(
            {api_errors::FieldError::make("siteId", "There is no such site.")});
    }
    return Error::of_database(std::move(error));
}

}  // namespace hub::fleet::devices::records
