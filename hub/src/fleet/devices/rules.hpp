#pragma once

// The rules every new or changed site and device passes before anything is
// written: texts trimmed and checked, defaults filled, numbers bounded. They
// collect one problem per field and read nothing from the database;
// uniqueness and existence are the tables' constraints (records::write_error).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/model.hpp"

namespace hub::fleet::devices::rules {

using api_errors::FieldError;
using Problems = std::vector<FieldError>;

template <class T>
using Checked = std::expected<T, Problems>;

struct NewSiteInput {
    std::string name;
    scalars::Cidr subnet;
};

struct SshSettingsInput {
    bool enabled = false;
    std::optional<std::int32_t> port;
    std::string username;
    SshAuth auth = SshAuth::PrivateKey;
};

struct RdpSettingsInput {
    bool enabled = false;
    std::optional<std::int32_t> port;
    std::string username;
    std::optional<std::string> domain;
    RdpSecurity security = RdpSecurity::Nla;
    bool ignore_certificate = false;
    ResizeMethod resize_method = ResizeMethod::DisplayUpdate;
    bool audio_out = true;
    bool microphone = false;
    bool shared_drive = false;
};

struct VncSettingsInput {
    bool enabled = false;
    std::optional<std::int32_t> port;
    std::optional<std::string> username;
};

struct NewDeviceInput {
    SiteId site_id;
    std::string name;
    std::string host;
    std::string kind;
    OperatingSystem os = OperatingSystem::Other;
    std::vector<std::string> tags;
    std::optional<SshSettingsInput> ssh;
    std::optional<RdpSettingsInput> rdp;
    std::optional<VncSettingsInput> vnc;
    std::optional<std::string> mac_address;
    std::optional<std::int32_t> session_limit;
    std::optional<MetricsSource> metrics_source;
    std::optional<TransferPolicy> transfer;
};

struct DeviceChangeInput {
    std::optional<SiteId> site_id;
    std::optional<std::string> name;
    std::optional<std::string> host;
    std::optional<std::string> kind;
    std::optional<OperatingSystem> os;
    std::optional<bool> maintenance;
    std::optional<std::vector<std::string>> tags;
    std::optional<SshSettingsInput> ssh;
    std::optional<RdpSettingsInput> rdp;
    std::optional<VncSettingsInput> vnc;
    std::optional<std::string> mac_address;
    std::optional<MetricsSource> metrics_source;
    std::optional<TransferPolicy> transfer;
    std::optional<std::int32_t> session_limit;
};

Checked<NewSite> validate_new_site(const NewSiteInput& input);
Checked<NewDevice> validate_new_device(const NewDeviceInput& input);
Checked<DeviceChange> validate_change(const DeviceChangeInput& input);

// The building blocks, each giving its value or its field's problem.
// `word` is "name" for a device and "site name" for a site.
std::expected<std::string, FieldError> name(std::string_view text, std::string_view word);
std::expected<std::string, FieldError> kind(std::string_view text);
std::expected<std::vector<std::string>, FieldError> tags(const std::vector<std::string>& list);
Checked<SshSettings> ssh_settings(const SshSettingsInput& input);

namespace text {
std::expected<std::string, FieldError> host(std::string_view text);
std::expected<std::string, FieldError> user_name(std::string_view text, bool required,
                                                 std::string_view path, std::string_view word);
}  // namespace text

namespace remote {
Checked<RdpSettings> rdp_settings(const RdpSettingsInput& input);
Checked<VncSettings> vnc_settings(const VncSettingsInput& input);
// An empty text (after trimming) is no address.
std::expected<std::optional<MacAddress>, FieldError> mac_address(std::string_view text);
Checked<RemoteForm> new_remote(const NewDeviceInput& input);
Checked<RemoteChange> remote_change(const DeviceChangeInput& input);
// The chosen relay (as looked up by the caller, if found) for `site`.
std::expected<Device, FieldError> wake_relay(std::optional<Device> chosen, SiteId site);
}  // namespace remote

}  // namespace hub::fleet::devices::rules
