#pragma once

// The configuration record of a check: one variant per check type, its JSON
// document as the check row stores it, the time limit of one attempt and the
// rules its values keep. It never holds a secret.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/checks/config/document.hpp"
#include "fleet/checks/config/http.hpp"
#include "fleet/checks/config/rules.hpp"
#include "fleet/checks/config/snmp.hpp"
#include "json/value.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::config {

using http::HttpConfig;
using snmp::SnmpConfig;

class CheckType {
  public:
    enum Value : std::uint8_t {
        Icmp,
        Tcp,
        Tls,
        Http,
        Dns,
        Push,
        Group,
        Docker,
        Systemd,
        Snmp,
        TailscalePing,
        DomainExpiry,
    };
    static constexpr std::size_t count = 12;

    constexpr CheckType(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // The type of a stored identifier; nothing for any other text (compared
    // exactly: case matters and nothing is trimmed).
    static std::optional<CheckType> from_sql(std::string_view text);
    // "icmp", ..., "tailscale_ping", "domain_expiry".
    std::string_view sql() const;
    // ICMP, ..., TAILSCALE_PING, DOMAIN_EXPIRY: the value of the API enum.
    std::string_view api() const;

  private:
    Value value_;
};

enum class IpVersion : std::uint8_t { V4, V6 };
enum class DnsRecordType : std::uint8_t { A, AAAA, CNAME, MX, NS, TXT, SRV, PTR };

std::string_view name(IpVersion v);
std::string_view name(DnsRecordType t);

struct Icmp {
    std::uint32_t timeoutMs = 2000;
    IpVersion ipVersion = IpVersion::V4;
    friend bool operator==(const Icmp&, const Icmp&) = default;
};

struct Tcp {
    std::uint16_t port = 0;
    std::uint32_t timeoutMs = 5000;
    friend bool operator==(const Tcp&, const Tcp&) = default;
};

struct Tls {
    std::uint16_t port = 443;
    std::optional<std::string> serverName;
    std::uint32_t timeoutMs = 5000;
    friend bool operator==(const Tls&, const Tls&) = default;
};

struct Dns {
    std::string name;
    DnsRecordType recordType = DnsRecordType::A;
    std::optional<scalars::IpAddr> resolver;
    std::optional<std::string> expected;
    friend bool operator==(const Dns&, const Dns&) = default;
};

struct Push {
    friend bool operator==(const Push&, const Push&) = default;
};

struct Group {
    friend bool operator==(const Group&, const Group&) = default;
};

struct Docker {
    std::string container;
    std::uint32_t timeoutMs = 10000;
    friend bool operator==(const Docker&, const Docker&) = default;
};

struct Systemd {
    std::string unit;
    std::uint32_t timeoutMs = 10000;
    friend bool operator==(const Systemd&, const Systemd&) = default;
};

struct TailscalePing {
    std::optional<std::string> target;
    std::uint32_t timeoutMs = 5000;
    friend bool operator==(const TailscalePing&, const TailscalePing&) = default;
};

struct DomainExpiry {
    std::string domain;
    std::uint32_t warnDays = 30;
    std::uint32_t timeoutMs = 10000;
    friend bool operator==(const DomainExpiry&, const DomainExpiry&) = default;
};

// The alternatives stand in the order of CheckType.
using Variant = std::variant<Icmp, Tcp, Tls, HttpConfig, Dns, Push, Group, Docker, Systemd,
                             SnmpConfig, TailscalePing, DomainExpiry>;

// The time limit of an attempt of a check type without its own.
inline constexpr std::chrono::milliseconds fixed_timeout{5000};

struct CheckConfig {
    Variant value;

    CheckType type() const { return static_cast<CheckType::Value>(value.index()); }

    // The document: "type" and the variant's members beside it.
    json::Value serialize() const;
    // The one way a stored document becomes a record; any problem refuses
    // the whole document.
    static Read<CheckConfig> deserialize(const json::Value& document);

    std::chrono::milliseconds timeout() const;

    rules::Verdict validate() const;

    friend bool operator==(const CheckConfig&, const CheckConfig&) = default;
};

}  // namespace hub::fleet::checks::config
