#pragma once

// What the hub knows about a site and a device: the records every area reads
// devices as, the small value types inside them, the validated records that
// the rules produce for the writers, and the inventory's one error type.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "ids.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"
#include "scalars.hpp"

namespace hub::fleet::devices {

using ids::DeviceId;
using ids::SiteId;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using IpAddr = boost::asio::ip::address;

// A stored word that is not one of the allowed values.
struct UnknownValue {
    std::string kind;  // "operating system", "ssh auth", ...
    std::string text;
};
// "unknown operating system 'beos'"
std::string describe(const UnknownValue& e);

enum class OperatingSystem { Linux, Macos, Windows, Other };
enum class SshAuth { Password, PrivateKey };
enum class RdpSecurity { Any, Nla, NlaExt, Tls, Vmconnect, Rdp };
enum class ResizeMethod { DisplayUpdate, Reconnect };
enum class MetricsSource { None, Ssh, Agent };

// The stored lower-case words, and back.
std::string_view stored(OperatingSystem v);
std::string_view stored(SshAuth v);
std::string_view stored(RdpSecurity v);
std::string_view stored(ResizeMethod v);
std::string_view stored(MetricsSource v);
std::expected<OperatingSystem, UnknownValue> operating_system_from_str(std::string_view text);
std::expected<SshAuth, UnknownValue> ssh_auth_from_str(std::string_view text);
std::expected<RdpSecurity, UnknownValue> rdp_security_from_str(std::string_view text);
std::expected<ResizeMethod, UnknownValue> resize_method_from_str(std::string_view text);
std::expected<MetricsSource, UnknownValue> metrics_source_from_str(std::string_view text);

enum class MacAddressError { Malformed, AllZero, Group };
std::string_view display(MacAddressError e);

// The six bytes of one network card's hardware address.
class MacAddress {
  public:
    // Six pairs of hex digits joined by ':' (or, without any ':', by '-');
    // never all zero, never a group address. The text is not trimmed.
    static std::expected<MacAddress, MacAddressError> from_str(std::string_view text);

    const std::array<std::uint8_t, 6>& bytes() const { return bytes_; }
    // "aa:bb:cc:dd:ee:ff", always lower case.
    std::string to_string() const;

    friend bool operator==(const MacAddress&, const MacAddress&) = default;

  private:
    explicit MacAddress(std::array<std::uint8_t, 6> b) : bytes_(b) {}
    std::array<std::uint8_t, 6> bytes_{};
};

struct SshSettings {
    bool enabled = false;
    std::uint16_t port = 22;
    std::string username;
    SshAuth auth = SshAuth::PrivateKey;

    friend bool operator==(const SshSettings&, const SshSettings&) = default;
};

struct RdpSettings {
    bool enabled = false;
    std::uint16_t port = 3389;
    std::string username;
    std::optional<std::string> domain;
    RdpSecurity security = RdpSecurity::Nla;
    bool ignore_certificate = false;
    ResizeMethod resize_method = ResizeMethod::DisplayUpdate;
    bool audio_out = true;
    bool microphone = false;
    bool shared_drive = false;

    friend bool operator==(const RdpSettings&, const RdpSettings&) = default;
};

struct VncSettings {
    bool enabled = false;
    std::uint16_t port = 5900;
    std::optional<std::string> username;

    friend bool operator==(const VncSettings&, const VncSettings&) = default;
};

struct TransferPolicy {
    bool upload = true;
    bool download = true;
    bool copy = true;
    bool paste = true;

    friend bool operator==(const TransferPolicy&, const TransferPolicy&) = default;
};

// Absent means no limit; never zero.
using SessionLimit = std::optional<std::uint8_t>;

struct RemoteAccess {
    RdpSettings rdp;
    VncSettings vnc;
    std::optional<MacAddress> mac_address;
    MetricsSource metrics_source = MetricsSource::None;
    SessionLimit session_limit;
    TransferPolicy transfer;

    friend bool operator==(const RemoteAccess&, const RemoteAccess&) = default;
};

struct Site {
    SiteId id;
    std::string name;
    pg::Cidr subnet;  // as stored; the column type keeps host bits clear
    std::optional<DeviceId> wake_relay_device_id;
};

struct Device {
    DeviceId id;
    SiteId site_id;
    std::string name;
    std::string host;
    std::optional<IpAddr> ip;
    std::string kind;
    OperatingSystem os = OperatingSystem::Other;
    std::optional<std::string> distribution;  // 1 to 32 of [a-z0-9._-]
    bool maintenance = false;
    std::vector<std::string> tags;  // in byte order
    SshSettings ssh;
    RemoteAccess remote;
    Instant created_at;
    Instant updated_at;
};

// Validated records the rules make and the writers store.
struct NewSite {
    std::string name;
    scalars::Cidr subnet;
};

struct RemoteForm {
    RdpSettings rdp;
    VncSettings vnc;
    std::optional<MacAddress> mac_address;
    MetricsSource metrics_source = MetricsSource::None;  // never Agent
    SessionLimit session_limit;
    TransferPolicy transfer;
};

struct NewDevice {
    SiteId site_id;
    std::string name;
    std::string host;
    std::string kind;
    OperatingSystem os = OperatingSystem::Other;
    std::vector<std::string> tags;
    SshSettings ssh;
    RemoteForm remote;
};

// A part of a change with three states.
struct Unchanged {
    friend bool operator==(Unchanged, Unchanged) = default;
};
struct Cleared {
    friend bool operator==(Cleared, Cleared) = default;
};
template <class T>
using Tristate = std::variant<Unchanged, Cleared, T>;

struct RemoteChange {
    std::optional<RdpSettings> rdp;
    std::optional<VncSettings> vnc;
    Tristate<MacAddress> mac_address;
    std::optional<MetricsSource> metrics_source;
    Tristate<std::uint8_t> session_limit;
    std::optional<TransferPolicy> transfer;

    friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};

struct DeviceChange {
    std::optional<SiteId> site_id;
    std::optional<std::string> name;
    std::optional<std::string> host;
    std::optional<std::string> kind;
    std::optional<OperatingSystem> os;
    std::optional<bool> maintenance;
    std::optional<std::vector<std::string>> tags;
    std::optional<SshSettings> ssh;
    RemoteChange remote;

    // The new host as an address when it is an IP literal.
    std::optional<IpAddr> ip() const;
};

// The record a not-found error names.
struct Missing {
    std::variant<DeviceId, SiteId> what;
    friend bool operator==(const Missing&, const Missing&) = default;
};
// "device 0190…" or "site 0190…"
std::string describe(const Missing& m);

struct Error {
    enum class Kind { Database, NotFound, Validation };
    Kind kind = Kind::Database;
    pg::Error database;                            // Database
    std::optional<Missing> missing;                // NotFound
    std::vector<api_errors::FieldError> problems;  // Validation

    static Error of_database(pg::Error e) { return Error{Kind::Database, std::move(e), {}, {}}; }
    static Error not_found(Missing m) { return Error{Kind::NotFound, {}, std::move(m), {}}; }
    static Error validation(std::vector<api_errors::FieldError> p) {
        return Error{Kind::Validation, {}, {}, std::move(p)};
    }
};
// "database error", "device … not found", "input is not valid: name, host"
std::string describe(const Error& e);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace hub::fleet::devices
