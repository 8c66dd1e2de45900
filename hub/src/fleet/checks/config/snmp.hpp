#pragma once

// The stored settings of an SNMP check, the object identifier reader the
// probe builds its request from, and the split of the check's secrets (the
// community and the SNMPv3 passwords), which are never members of the
// settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/config/document.hpp"
#include "fleet/checks/config/rules.hpp"
#include "fleet/credentials/secret.hpp"
#include "json/value.hpp"

namespace hub::fleet::checks::config::snmp {

using credentials::secret::Secret;

enum class SnmpVersion : std::uint8_t { V2C, V3 };

// "V2C" or "V3", as written in the document and in the sealed binding.
std::string_view name(SnmpVersion version);

struct SnmpConfig {
    std::uint16_t port = 161;
    SnmpVersion version = SnmpVersion::V2C;
    std::string oid;
    std::optional<std::string> expected;
    std::optional<std::string> username;  // SNMPv3 only
    std::uint32_t timeoutMs = 5000;

    void serialize(json::Object& document) const;
    static Read<SnmpConfig> deserialize(const json::Object& document);

    rules::Verdict validate() const;

    friend bool operator==(const SnmpConfig&, const SnmpConfig&) = default;
};

// The arcs of a dotted object identifier such as 1.3.6.1.2.1.1.3.0, or
// nothing when the text is not one.
std::optional<std::vector<std::uint32_t>> oid_arcs(std::string_view text);

struct SnmpCredentials {
    std::optional<Secret> community;
    std::optional<Secret> authPassword;
    std::optional<Secret> privacyPassword;
};

// The secrets as they are sealed: the community for 2c, the two passwords
// for v3.
using SnmpSecrets = SnmpCredentials;

struct SnmpSplit;

struct SnmpInput {
    SnmpConfig config;
    std::optional<Secret> community;
    std::optional<Secret> authPassword;
    std::optional<Secret> privacyPassword;

    // Checks the settings and the secrets against the version; empty secrets
    // become absent. Takes the input over: on failure every secret is wiped.
    static std::expected<SnmpSplit, rules::Problem> split(SnmpInput input);
};

struct SnmpSplit {
    SnmpConfig config;
    SnmpCredentials credentials;
};

}  // namespace hub::fleet::checks::config::snmp
