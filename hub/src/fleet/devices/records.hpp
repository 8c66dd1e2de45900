#pragma once

// Turning the rows of the device and site reads into records, and the
// failures of a write into the operator's field problems. A stored value
// outside its known set fails the read loudly instead of becoming a default.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/devices/model.hpp"
#include "pg/error.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

namespace hub::fleet::devices::records {

// The remote-access columns of one device read.
struct RemoteRow {
    bool rdp_enabled = false;
    std::int32_t rdp_port = 0;
    std::string rdp_username;
    std::optional<std::string> rdp_domain;
    std::string rdp_security;
    bool rdp_ignore_certificate = false;
    std::string rdp_resize_method;
    bool rdp_audio_out = false;
    bool rdp_microphone = false;
    bool rdp_shared_drive = false;
    bool vnc_enabled = false;
    std::int32_t vnc_port = 0;
    std::optional<std::string> vnc_username;
    std::optional<std::string> mac_address;
    std::string metrics_source;
    std::optional<std::int32_t> session_limit;
    bool transfer_upload = false;
    bool transfer_download = false;
    bool transfer_copy = false;
    bool transfer_paste = false;
};

// One row of the device read, its columns taken by name.
struct DeviceRow {
    DeviceId id;
    SiteId site_id;
    std::string name;
    std::string host;
    std::optional<IpAddr> ip;
    std::string kind;
    std::string os;
    bool maintenance = false;
    std::optional<std::string> distribution;
    Instant created_at;
    Instant updated_at;
    bool enabled = false;
    std::int32_t port = 0;
    std::string username;
    std::string auth;
    std::vector<std::string> tags;
    RemoteRow remote;

    // A missing column or one of another type: the client's column error.
    static pg::Result<DeviceRow> from_row(const pg::Row& row);
};

// The conversions fail with a decode error whose message names the cause:
// an unknown stored word, a bad hardware address or a number out of range.
pg::Result<RemoteAccess> to_remote(RemoteRow row);
pg::Result<Device> to_device(DeviceRow row);
// Reads and converts every row in order; the first failure ends it.
pg::Result<std::vector<Device>> to_devices(const pg::Rows& rows);

std::expected<std::string, UnknownValue> distribution(std::string_view text);
// 1 to 255, or none.
pg::Result<SessionLimit> session_limit(std::optional<std::int32_t> stored);

// The four site columns `id`, `name`, `subnet`, `wake_relay_device_id`.
pg::Result<Site> to_site(const pg::Row& row);

// A failed write of a site or device: a violation of a named constraint
// becomes that field's problem; everything else stays a database error.
Error write_error(pg::Error error);

}  // namespace hub::fleet::devices::records
