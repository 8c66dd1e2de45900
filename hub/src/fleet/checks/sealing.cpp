/*
 * Prepares an updated check definition against the stored one and seals the secrets that result.
 * prepare_change refuses a change of type, then decides whether the update needs the stored
 * secrets and hands rules::prepare either those or StoredNothing. sealed takes the prepared result
 * and returns bytes for the row, using the same check id and device host that opening relies on.
 * The vault is left alone when the update brings its secrets itself or the type has none.
 */
#include "fleet/checks/sealing.hpp"

#include <string_view>

#include "fleet/checks/store/rows.hpp"
#include "fleet/checks/store/sealed.hpp"

namespace hub::fleet::checks::sealing {

namespace {

using config::CheckConfig;
using config::CheckType;
using config::http::HttpConfig;
using config::secrets::HttpInput;
using config::secrets::HttpSecrets;
using config::snmp::SnmpConfig;
using config::snmp::SnmpInput;
using config::snmp::SnmpSecrets;
using credentials::secret::Secret;
namespace kinds = config::secrets::credentials_kind;

constexpr std::string_view type_changed =
    "A check keeps its type. Delete it and add a new check instead.";

// The cases follow the order of the variant's alternatives, so reordering those changes the
// answer. Only the first alternative carries its type as a value; for the others the alternative
// itself decides it.
std::string_view type_of(const model::Definition& d) {
    switch (d.index()) {
        case 0:
            return std::get<CheckConfig>(d).type().sql();
        case 1:
            return CheckType(CheckType::Http).sql();
        case 2:
            return CheckType(CheckType::Snmp).sql();
        default:
            return CheckType(CheckType::Push).sql();
    }
}

// Only a header that is_secret_header recognises counts here; a plain header may have an empty
// value without the stored secrets being opened.
bool leaves_a_secret_empty(const HttpInput& in) {
    for (const auto& h : in.headers) {
        if (config::rules::is_secret_header(h.name) && h.value.empty()) {
            return true;
        }
    }
    if (const auto* b = std::get_if<kinds::Basic>(&in.credentials)) {
        return b->password.empty();
    }
    if (const auto* t = std::get_if<kinds::Bearer>(&in.credentials)) {
        return t->token.empty();
    }
    return false;
}

// Version V2C needs just the community. Any other version needs both passwords, and an absent one
// counts like an empty one, so an update with only authPassword gives false.
bool gives_every_snmp_secret(const SnmpInput& in) {
    const auto given = [](const std::optional<Secret>& s) { return s && !s->empty(); };
    if (in.config.version == config::snmp::SnmpVersion::V2C) {
        return given(in.community);
    }
    return given(in.authPassword) && given(in.privacyPassword);
}

}  // namespace

FieldError unopened() {
    return FieldError::make("config",
                            "The stored secrets cannot be opened. Enter every secret again.");
}

std::expected<rules::Prepared, FieldError> prepare_change(const Access& access, CheckId id,
                                                          const Current& current,
                                                          model::Definition definition) {
    // Compared first, because the branches below read the stored config as the type of the new
    // definition.
    if (type_of(definition) != current.type) {
        return std::unexpected(FieldError::make("config", type_changed));
    }
    if (auto* in = std::get_if<HttpInput>(&definition)) {
        // With nothing to fill in, the stored bytes are not opened, so entering every secret again
        // works even when they can no longer be opened.
        if (!leaves_a_secret_empty(*in)) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto stored = store::rows::config_of(current.type, current.config);
        // A stored config that cannot be read, or is of another type, counts as nothing stored and
        // does not fail here.
        if (!stored || stored->type() != CheckType::Http) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto& config = std::get<HttpConfig>(stored->value);
        // No sealed bytes means no stored secret, but the stored config is still passed on, with
        // empty secrets beside it.
        if (!current.sealed) {
            return rules::prepare(std::move(definition), rules::StoredHttp{std::move(config), {}});
        }
        // config refers into stored and is moved from only after this call, which still needs it
        // to open the bytes.
        auto secrets = store::sealed::open_http(access.vault, id, config, *current.sealed);
        if (!secrets) {
            return std::unexpected(unopened());
        }
        return rules::prepare(std::move(definition),
                              rules::StoredHttp{std::move(config), std::move(*secrets)});
    }
    if (auto* in = std::get_if<SnmpInput>(&definition)) {
        if (gives_every_snmp_secret(*in)) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto stored = store::rows::config_of(current.type, current.config);
        // Unlike the HTTP branch, a check without sealed bytes is prepared as if nothing were
        // stored, its config included.
        if (!stored || stored->type() != CheckType::Snmp || !current.sealed) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto& config = std::get<SnmpConfig>(stored->value);
        // Only a view into current, which outlives the call below; it stays empty when the row has
        // no legacy host.
        std::optional<std::string_view> legacy;
        if (current.snmp_legacy_host) {
            legacy = *current.snmp_legacy_host;
        }
        auto secrets = store::sealed::open_snmp(access.vault, id, {config, access.device_host},
                                                {*current.sealed, legacy});
        if (!secrets) {
            // Secrets entered for the device's old host are asked for again.
            if (secrets.error().kind == Error::Kind::SecretsForOtherHost) {
                return rules::prepare(std::move(definition), rules::StoredNothing{});
            }
            return std::unexpected(unopened());
        }
        return rules::prepare(std::move(definition),
                              rules::StoredSnmp{std::move(config), std::move(*secrets)});
    }
    return rules::prepare(std::move(definition), rules::StoredNothing{});
}

// An empty optional is a success that means there is nothing to store; a failure comes back as the
// unexpected value.
std::expected<std::optional<std::vector<std::uint8_t>>, Failure> sealed(
    const Access& access, CheckId id, const rules::Prepared& prepared) {
    if (!prepared.secrets) {
        return std::nullopt;
    }
    std::expected<store::sealed::Bytes, Error> s;
    // Config and secrets must be of the same kind to be sealed. A mismatch, such as an HTTP config
    // with SNMP secrets, falls through to the last branch and yields no bytes.
    if (const auto* http = std::get_if<HttpConfig>(&prepared.config.value);
        http != nullptr && std::holds_alternative<HttpSecrets>(*prepared.secrets)) {
        s = store::sealed::seal_http(access.vault, id, *http,
                                     std::get<HttpSecrets>(*prepared.secrets));
    } else if (const auto* snmp = std::get_if<SnmpConfig>(&prepared.config.value);
               snmp != nullptr && std::holds_alternative<SnmpSecrets>(*prepared.secrets)) {
        s = store::sealed::seal_snmp(access.vault, id, {*snmp, access.device_host},
                                     std::get<SnmpSecrets>(*prepared.secrets));
    } else {
        return std::nullopt;
    }
    if (!s) {
        // A validation problem is the operator's to correct, so the first one is passed on as a
        // field error. Any other kind leaves the field absent, which marks an internal failure.
        if (s.error().kind == Error::Kind::Validation) {
            return std::unexpected(Failure{s.error().problems.front()});
        }
        return std::unexpected(Failure{std::nullopt});
    }
    return std::move(*s);
}

}  // namespace hub::fleet::checks::sealing
