/*
 * Turns an operator's entry for a check into a configuration without secrets, plus the secrets to
 * seal or the push token. Push and plain configurations take a short path, while HTTP and SNMP
 * entries are split into settings and secrets. HTTP fills empty secrets from the stored ones
 * before the split, after comparing the destinations; SNMP splits first and then picks its secrets
 * from the entry or from the store. Errors come back bound to the field the operator must correct.
 */
#include "fleet/checks/rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "text.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::rules {

namespace {

using config::secrets::HttpInput;
using config::snmp::SnmpInput;
using config::snmp::SnmpVersion;
using credentials::secret::Secret;
namespace kinds = config::secrets::credentials_kind;

constexpr std::string_view destination_changed =
    "Enter every secret again: the address, the authentication or the secret headers changed.";

// Header names are matched without regard to ASCII case; other bytes pass unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::unexpected<FieldError> fail(std::string_view field, std::string_view message) {
    return std::unexpected(FieldError::make(field, message));
}

// An empty secret stands for keeping the stored one. An empty value in a header that is not secret
// does not count.
bool asks_to_keep(const HttpInput& in) {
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

bool same_destination(const HttpInput& in, const HttpConfig& stored) {
    const auto now = origin(in.settings.url);
    const auto before = origin(stored.url);
    if (!now || !before || *now != *before) {
        return false;
    }
    // The cast relies on the alternatives of the credentials variant standing in the same order as
    // the AuthKind enumerators; reordering either one breaks the comparison.
    const auto kind = static_cast<config::http::AuthKind>(in.credentials.index());
    if (kind != stored.auth.kind) {
        return false;
    }
    if (const auto* b = std::get_if<kinds::Basic>(&in.credentials);
        b && b->username != stored.auth.username) {
        return false;
    }
    // Turning certificate checks off would send kept secrets to an unverified server, so it counts
    // as a change; turning them on does not.
    if (stored.verifyTls && !in.settings.verifyTls) {
        return false;
    }
    std::vector<std::string> entered;
    for (const auto& h : in.headers) {
        if (config::rules::is_secret_header(h.name)) {
            entered.push_back(ascii_lower(h.name));
        }
    }
    std::vector<std::string> kept;
    for (const auto& h : stored.headers) {
        if (!h.value) {
            kept.push_back(ascii_lower(h.name));
        }
    }
    // Sorted lists compare as multisets: the order of headers does not matter, but two entered
    // X-Key headers against one stored are a change.
    std::sort(entered.begin(), entered.end());
    std::sort(kept.begin(), kept.end());
    return entered == kept;
}

// Fills the empty secrets of the input from the stored ones: the n-th empty
// header of a name takes the value of the n-th stored header of that name.
std::expected<void, FieldError> keep_stored(HttpInput& in, StoredHttp* stored) {
    struct Slot {
        std::string name;
        Secret* value;
    };
    std::vector<Slot> slots;
    if (stored != nullptr) {
        // k moves only at headers without a value, so the k-th of them pairs with
        // secrets.headers[k]. When that list is shorter the slot stays null and the operator is
        // asked for the value.
        std::size_t k = 0;
        for (const auto& h : stored->config.headers) {
            if (!h.value) {
                slots.push_back({ascii_lower(h.name), k < stored->secrets.headers.size()
                                                          ? &stored->secrets.headers[k]
                                                          : nullptr});
                ++k;
            }
        }
    }
    std::vector<std::string> seen;
    for (auto& h : in.headers) {
        if (!config::rules::is_secret_header(h.name)) {
            continue;
        }
        const std::string lower = ascii_lower(h.name);
        // Filled-in headers count too, to keep the positions aligned: with one X-Key filled in and
        // a second left empty, the second takes the second stored value, not the first.
        const auto occurrence =
            static_cast<std::size_t>(std::count(seen.begin(), seen.end(), lower));
        seen.push_back(lower);
        if (!h.value.empty()) {
            continue;
        }
        Secret* found = nullptr;
        std::size_t n = 0;
        for (auto& s : slots) {
            if (s.name == lower && n++ == occurrence) {
                found = s.value;
                break;
            }
        }
        if (found == nullptr) {
            return fail("headers", "Enter the value of this header.");
        }
        // The value is moved out of the stored secrets; no later header can want this slot,
        // because its name or its occurrence number differs.
        h.value = std::move(*found);
    }
    const auto take = [&](Secret& entered,
                          std::optional<Secret>* kept) -> std::expected<void, FieldError> {
        if (!entered.empty()) {
            return {};
        }
        // kept is null when the check has no stored HTTP secrets, and holds no value when the
        // stored authentication had no such secret.
        if (kept == nullptr || !*kept) {
            return fail("auth", "Enter the password or token.");
        }
        entered = std::move(**kept);
        kept->reset();
        return {};
    };
    if (auto* b = std::get_if<kinds::Basic>(&in.credentials)) {
        return take(b->password, stored ? &stored->secrets.password : nullptr);
    }
    if (auto* t = std::get_if<kinds::Bearer>(&in.credentials)) {
        return take(t->token, stored ? &stored->secrets.bearer_token : nullptr);
    }
    return {};
}

std::expected<Prepared, FieldError> prepare_http(HttpInput in, Stored stored) {
    // With all secrets entered anew the stored ones are ignored, so the destination may change
    // freely.
    if (asks_to_keep(in)) {
        auto* kept = std::get_if<StoredHttp>(&stored);
        // Must come before the filling, which would otherwise put stored secrets into a
        // configuration for another server. With nothing stored the test is skipped and
        // keep_stored names the field to enter.
        if (kept != nullptr && !same_destination(in, kept->config)) {
            return fail("config", destination_changed);
        }
        if (auto k = keep_stored(in, kept); !k) {
            return std::unexpected(std::move(k.error()));
        }
    }
    auto split = HttpInput::split(std::move(in));
    if (!split) {
        return std::unexpected(field_error(split.error()));
    }
    Prepared out{CheckConfig{std::move(split->config)}, std::nullopt, std::nullopt};
    if (!split->secrets.empty()) {
        out.secrets = Sealable(std::move(split->secrets));
    }
    return out;
}

std::expected<Prepared, FieldError> prepare_snmp(SnmpInput in, Stored stored) {
    auto split = SnmpInput::split(std::move(in));
    if (!split) {
        return std::unexpected(field_error(split.error()));
    }
    auto* kept = std::get_if<StoredSnmp>(&stored);
    // Dropping the pointer makes pick behave as though nothing were stored, so a change of version
    // or user name asks for the secrets again.
    if (kept != nullptr && (kept->config.version != split->config.version ||
                            kept->config.username != split->config.username)) {
        kept = nullptr;
    }
    const auto pick =
        [](std::optional<Secret>& entered, std::optional<Secret>* stored_value,
           std::string_view field,
           std::string_view label) -> std::expected<std::optional<Secret>, FieldError> {
        if (entered) {
            return std::move(entered);
        }
        if (stored_value != nullptr && *stored_value && !(*stored_value)->empty()) {
            return std::move(*stored_value);
        }
        return fail(field,
                    "Enter the " + std::string(label) +
                        ": it is kept only for the same device host, version and user name.");
    };
    auto& entered = split->credentials;
    SnmpSecrets secrets;
    // Secrets of the version not in use stay unset: V2C carries the community, the other branch
    // the two passwords.
    if (split->config.version == SnmpVersion::V2C) {
        auto c = pick(entered.community, kept ? &kept->secrets.community : nullptr, "community",
                      "community");
        if (!c) {
            return std::unexpected(std::move(c.error()));
        }
        secrets.community = std::move(*c);
    } else {
        auto a = pick(entered.authPassword, kept ? &kept->secrets.authPassword : nullptr,
                      "authPassword", "authentication password");
        if (!a) {
            return std::unexpected(std::move(a.error()));
        }
        auto p = pick(entered.privacyPassword, kept ? &kept->secrets.privacyPassword : nullptr,
                      "privacyPassword", "privacy password");
        if (!p) {
            return std::unexpected(std::move(p.error()));
        }
        secrets.authPassword = std::move(*a);
        secrets.privacyPassword = std::move(*p);
    }
    return Prepared{CheckConfig{std::move(split->config)}, Sealable(std::move(secrets)),
                    std::nullopt};
}

bool white_space(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

}  // namespace

FieldError field_error(const config::rules::Problem& problem) {
    return FieldError::make(problem.field,
                            "This value " + config::rules::display(problem.reason) + ".");
}

std::expected<Prepared, FieldError> prepare(model::Definition definition, Stored stored) {
    if (auto* push = std::get_if<model::PushDefinition>(&definition)) {
        return Prepared{CheckConfig{config::Push{}}, std::nullopt, std::move(push->token)};
    }
    if (auto* plain = std::get_if<CheckConfig>(&definition)) {
        // A bare HTTP or push configuration is turned away, since the headers and authentication
        // or the token come through other alternatives of the definition.
        if (plain->type() == config::CheckType::Http) {
            return fail("config", "Give an HTTP check with its headers and authentication.");
        }
        if (plain->type() == config::CheckType::Push) {
            return fail("config", "A push check needs a token.");
        }
        if (auto v = plain->validate(); !v) {
            return std::unexpected(field_error(v.error()));
        }
        return Prepared{std::move(*plain), std::nullopt, std::nullopt};
    }
    if (auto* in = std::get_if<HttpInput>(&definition)) {
        // Stored secrets of another check type make the get_if inside yield null, so changing the
        // type counts as having nothing stored.
        return prepare_http(std::move(*in), std::move(stored));
    }
    return prepare_snmp(std::move(std::get<SnmpInput>(definition)), std::move(stored));
}

std::expected<std::string, FieldError> name(std::string_view entered) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(entered.data());
    const auto length = static_cast<std::int32_t>(entered.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        // U8_NEXT gives a negative c for ill-formed bytes. Trimming then stops and the bytes stay
        // for is_plain to judge.
        U8_NEXT(s, next, length, c);
        if (c < 0 || !white_space(c)) {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !white_space(c)) {
            break;
        }
        end = prev;
    }
    // For two spaces, Web, a space and U+3000, begin is 2 and end goes from 9 over 6 to 5, since
    // U+3000 takes three bytes; Web is left.
    const std::string_view trimmed =
        entered.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    if (trimmed.empty()) {
        return fail("name", "Enter a name for the check.");
    }
    if (!text::is_plain(trimmed)) {
        return fail("name", "A name cannot contain control characters or text-direction marks.");
    }
    return std::string(trimmed);
}

std::optional<std::string> origin(std::string_view address) {
    auto u = url::parse(address);
    if (!u || !u->host || u->host->kind == url::HostKind::Empty) {
        return std::nullopt;
    }
    // An https address on host h without a port gives the same origin as one with port 443 written
    // out. Path and query play no part, so editing them does not cost the operator the kept
    // secrets.
    const auto port = u->port ? u->port : url::default_port(u->scheme);
    if (!port) {
        return std::nullopt;
    }
    return u->scheme + "://" + url::serialize(*u->host) + ":" + std::to_string(*port);
}

}  // namespace hub::fleet::checks::rules
