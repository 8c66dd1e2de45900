#pragma once

// Check secrets as the `secrets_sealed` column keeps them: each sealed by the
// vault under a context naming the check and the kind of secret, together
// with a binding of what it was entered for (the HTTP origin and sign-in, the
// SNMP version, user and device host), so that a secret opens only for the
// same check while its destination is unchanged. A push check's token is
// sealed under a third kind; only its digest is kept in clear.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/config/http.hpp"
#include "fleet/checks/config/secrets.hpp"
#include "fleet/checks/config/snmp.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/vault.hpp"

namespace hub::fleet::checks::store::sealed {

using Bytes = std::vector<std::uint8_t>;
using config::http::HttpAuth;
using config::http::HttpConfig;
using config::secrets::HttpSecrets;
using config::snmp::SnmpConfig;
using config::snmp::SnmpSecrets;
using credentials::secret::Secret;
using credentials::vault::Vault;

struct HttpBinding {
    std::string origin;
    std::vector<std::string> headers;  // the secret headers' names, lower case
    HttpAuth auth;
    bool verify_tls = true;

    // None when the URL has no origin.
    static std::optional<HttpBinding> of(const HttpConfig& c);
    std::string to_json() const;
    static std::optional<HttpBinding> read(std::string_view text);
};

struct SnmpBinding {
    config::snmp::SnmpVersion version = config::snmp::SnmpVersion::V2C;
    std::optional<std::string> username;
    std::optional<std::string> host;

    std::string to_json() const;
    static std::optional<SnmpBinding> read(std::string_view text);
};

// The SNMP destination of the moment: the configuration and the device host.
struct SnmpTarget {
    const SnmpConfig& config;
    std::string_view host;
};

// The stored value of an SNMP row: its bytes and the host kept for values
// sealed before bindings named one.
struct StoredSnmp {
    const Bytes& bytes;
    std::optional<std::string_view> legacy_host;
};

// The plaintext handed to the vault: the binding's length in four bytes
// (big-endian), the binding, then the secret bytes.
Secret frame(std::string_view binding, std::span<const std::uint8_t> secrets);

std::expected<Bytes, Error> seal_http(const Vault& vault, CheckId id, const HttpConfig& c,
                                      const HttpSecrets& secrets);
std::expected<HttpSecrets, Error> open_http(const Vault& vault, CheckId id, const HttpConfig& c,
                                            const Bytes& stored);
std::expected<Bytes, Error> seal_snmp(const Vault& vault, CheckId id, SnmpTarget target,
                                      const SnmpSecrets& secrets);
std::expected<SnmpSecrets, Error> open_snmp(const Vault& vault, CheckId id, SnmpTarget target,
                                            StoredSnmp stored);

// The 43-character unpadded base64url SHA-256 of a push token: what the
// `push_token` column holds and the route compares.
std::string push_digest(std::string_view token);
std::expected<Bytes, Error> seal_push(const Vault& vault, CheckId id, std::string_view token);
std::expected<Secret, Error> open_push(const Vault& vault, CheckId id, const Bytes& stored);

}  // namespace hub::fleet::checks::store::sealed
