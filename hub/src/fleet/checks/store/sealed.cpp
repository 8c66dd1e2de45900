/*
 * Turns a check's secrets into the sealed bytes of its row and back, tying HTTP and SNMP secrets
 * to the destination they were entered for. Sealing derives a binding from the current
 * configuration, writes it as JSON, frames it ahead of the encoded secrets and hands the result to
 * the vault under a context of label and check id. Opening undoes those steps in reverse and
 * compares the saved binding with the present one before it decodes the secrets. Push tokens skip
 * both binding and frame. No state is kept between calls.
 */
#include "fleet/checks/store/sealed.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "base64url.hpp"
#include "fleet/checks/config/rules.hpp"
#include "fleet/checks/rules.hpp"
#include "json/json.hpp"

namespace hub::fleet::checks::store::sealed {

namespace {

using credentials::vault::Sealed;
namespace cred = credentials;

// Values already stored were sealed under these exact strings, so changing a label changes the
// context rebuilt when they are opened.
constexpr std::string_view kHttpLabel = "checks.checks/http-secrets";
constexpr std::string_view kSnmpLabel = "checks.checks/snmp-secrets";
constexpr std::string_view kPushLabel = "checks.checks/push-token";

std::string context(std::string_view label, CheckId id) {
    std::string out(label);
    out += ':';
    out += id.to_string();
    return out;
}

// Independent of the locale, unlike std::tolower; bytes outside A to Z pass unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// For content that opened but does not parse, as opposed to SecretsUnbound, where it parses and
// the destination differs.
Error malformed() {
    return Error::of_credentials(cred::Error::of(cred::Error::Kind::Malformed));
}

std::expected<Bytes, Error> seal(const Vault& vault, std::string_view label, CheckId id,
                                 const Secret& plain) {
    auto s = vault.seal(plain.bytes(), context(label, id));
    if (!s) {
        return std::unexpected(Error::of_credentials(std::move(s.error())));
    }
    return s->to_bytes();
}

std::expected<Secret, Error> open(const Vault& vault, std::string_view label, CheckId id,
                                  const Bytes& stored) {
    auto sealed = Sealed::from_bytes(stored);
    if (!sealed) {
        return std::unexpected(Error::of_credentials(std::move(sealed.error())));
    }
    auto plain = vault.open(*sealed, context(label, id));
    if (!plain) {
        return std::unexpected(Error::of_credentials(std::move(plain.error())));
    }
    return std::move(*plain);
}

struct Unframed {
    std::string binding;
    Secret secrets;
};

// Takes the opened plaintext apart; the plaintext is wiped when it goes.
std::expected<Unframed, Error> unframe(Secret plain) {
    const auto b = plain.bytes();
    // Checked first because the subtraction below is unsigned: with three bytes, size minus 4
    // would wrap to a huge number and let a bad length through.
    if (b.size() < 4) {
        return std::unexpected(malformed());
    }
    const std::size_t n =
        (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    // For 60 bytes that start with 0, 0, 0, 50, n is 50, within the 56 left, and the last 6 bytes
    // are the secrets.
    if (n > b.size() - 4) {
        return std::unexpected(malformed());
    }
    return Unframed{std::string(reinterpret_cast<const char*>(b.data() + 4), n),
                    Secret(b.subspan(4 + n))};
}

// A binding's members by key (an object) or by position (an array); nothing
// for another shape or a key that is not listed.
std::optional<std::vector<const json::Value*>> members(
    const json::Value& v, std::initializer_list<std::string_view> keys) {
    // Slots follow the order of keys and start null, so a missing member, or the tail of a short
    // array, reaches the caller as a null pointer. The pointers reach into v, which must outlive
    // the result.
    std::vector<const json::Value*> out(keys.size(), nullptr);
    if (const json::Object* o = v.if_object()) {
        for (const auto& m : *o) {
            std::size_t i = 0;
            for (std::string_view k : keys) {
                if (m.key == k) {
                    break;
                }
                ++i;
            }
            if (i == keys.size()) {
                return std::nullopt;
            }
            out[i] = &m.value;
        }
        return out;
    }
    if (const json::Array* a = v.if_array()) {
        if (a->size() > keys.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < a->size(); ++i) {
            out[i] = &(*a)[i];
        }
        return out;
    }
    return std::nullopt;
}

std::optional<config::snmp::SnmpVersion> version_named(std::string_view text) {
    // The inverse of config::snmp::name. A version missing from this list could be written by
    // SnmpBinding::to_json but not read back.
    for (auto v : {config::snmp::SnmpVersion::V2C, config::snmp::SnmpVersion::V3}) {
        if (config::snmp::name(v) == text) {
            return v;
        }
    }
    return std::nullopt;
}

void put_field(Bytes& out, std::string_view text) {
    // The cap keeps the two-byte length equal to the number of bytes that follow it. A text of 300
    // bytes gets the prefix 1, 44, since 1 * 256 + 44 = 300.
    const std::size_t n = std::min<std::size_t>(text.size(), 65535);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// The first byte tells two shapes apart: 1 is followed by the community, 2 by the authentication
// and then the privacy password. A community wins if passwords are set too, and a missing password
// is written as a zero-length field.
Secret encode_snmp(const SnmpSecrets& s) {
    Bytes out;
    const auto size = [](const std::optional<Secret>& v) { return v ? v->size() : 0; };
    // Five covers the tag and two length prefixes, the larger shape. Regrowing the vector instead
    // would free a buffer that holds secret bytes without wiping it.
    out.reserve(5 + size(s.community) + size(s.authPassword) + size(s.privacyPassword));
    if (s.community) {
        out.push_back(1);
        put_field(out, s.community->text());
    } else {
        out.push_back(2);
        put_field(out, s.authPassword ? s.authPassword->text() : std::string_view());
        put_field(out, s.privacyPassword ? s.privacyPassword->text() : std::string_view());
    }
    return Secret::adopt(std::move(out));
}

std::optional<SnmpSecrets> decode_snmp(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return std::nullopt;
    }
    std::size_t at = 1;
    // Reads one length-prefixed field and moves at past it. Since at does not pass b.size(), the
    // unsigned subtractions cannot wrap.
    const auto field = [&]() -> std::optional<Secret> {
        if (b.size() - at < 2) {
            return std::nullopt;
        }
        const std::size_t n = (std::size_t{b[at]} << 8) | b[at + 1];
        at += 2;
        if (b.size() - at < n) {
            return std::nullopt;
        }
        Secret s(b.subspan(at, n));
        at += n;
        return s;
    };
    SnmpSecrets out;
    if (b[0] == 1) {
        out.community = field();
        if (!out.community) {
            return std::nullopt;
        }
    } else if (b[0] == 2) {
        out.authPassword = field();
        // Skipped when the first field failed, because a failed read can leave at just behind a
        // length prefix. The one test below then covers both fields.
        out.privacyPassword = out.authPassword ? field() : std::nullopt;
        if (!out.privacyPassword) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // For 1, 0, 6 and six characters, at goes from 1 to 3 to 9, the size, and the value is
    // accepted; a tenth byte would refuse it.
    if (at != b.size()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<HttpBinding> HttpBinding::of(const HttpConfig& c) {
    auto origin = rules::origin(c.url);
    if (!origin) {
        return std::nullopt;
    }
    HttpBinding b{std::move(*origin), {}, c.auth, c.verifyTls};
    for (const auto& h : c.headers) {
        // A header without a value in the configuration has it among the secrets, so its name is
        // bound. Headers with a value are left out, and changing them does not unbind anything.
        if (!h.value) {
            b.headers.push_back(ascii_lower(h.name));
        }
    }
    return b;
}

std::string HttpBinding::to_json() const {
    json::Object b;
    b.insert("origin", origin);
    json::Array names;
    for (const auto& h : headers) {
        names.emplace_back(h);
    }
    b.insert("headers", std::move(names));
    b.insert("auth", config::http::write_auth(auth));
    b.insert("verify_tls", verify_tls);
    return json::write(b);
}

// Takes the object from to_json or an array of the same values in the order of the key list, which
// makes that order part of the format. A missing member refuses the binding; no default stands in
// for it.
std::optional<HttpBinding> HttpBinding::read(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return std::nullopt;
    }
    auto m = members(*doc, {"origin", "headers", "auth", "verify_tls"});
    if (!m || (*m)[0] == nullptr || (*m)[1] == nullptr || (*m)[2] == nullptr ||
        (*m)[3] == nullptr) {
        return std::nullopt;
    }
    const std::string* origin = (*m)[0]->if_string();
    const json::Array* names = (*m)[1]->if_array();
    const bool* verify = (*m)[3]->if_bool();
    auto auth = config::http::read_auth(*(*m)[2]);
    if (origin == nullptr || names == nullptr || verify == nullptr || !auth) {
        return std::nullopt;
    }
    HttpBinding b{*origin, {}, std::move(*auth), *verify};
    for (const auto& n : *names) {
        if (n.if_string() == nullptr) {
            return std::nullopt;
        }
        b.headers.push_back(*n.if_string());
    }
    return b;
}

std::string SnmpBinding::to_json() const {
    json::Object b;
    b.insert("version", std::string(config::snmp::name(version)));
    b.insert("username", username ? json::Value(*username) : json::Value(nullptr));
    b.insert("host", host ? json::Value(*host) : json::Value(nullptr));
    return json::write(b);
}

std::optional<SnmpBinding> SnmpBinding::read(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return std::nullopt;
    }
    auto m = members(*doc, {"version", "username", "host"});
    if (!m || (*m)[0] == nullptr || (*m)[0]->if_string() == nullptr) {
        return std::nullopt;
    }
    auto version = version_named(*(*m)[0]->if_string());
    if (!version) {
        return std::nullopt;
    }
    SnmpBinding b{*version, std::nullopt, std::nullopt};
    // A missing or null host is valid here and sends open_snmp to the legacy host. A value of
    // another type refuses the binding.
    for (auto [slot, v] : {std::pair{&b.username, (*m)[1]}, std::pair{&b.host, (*m)[2]}}) {
        if (v == nullptr || v->is_null()) {
            continue;
        }
        if (v->if_string() == nullptr) {
            return std::nullopt;
        }
        *slot = *v->if_string();
    }
    return b;
}

// The highest length byte goes first: a 300-byte binding starts with 0, 0, 1, 44. unframe relies
// on this layout, so the two must change together.
Secret frame(std::string_view binding, std::span<const std::uint8_t> secrets) {
    Bytes out;
    out.reserve(4 + binding.size() + secrets.size());
    const auto n = static_cast<std::uint32_t>(binding.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out.insert(out.end(), binding.begin(), binding.end());
    out.insert(out.end(), secrets.begin(), secrets.end());
    return Secret::adopt(std::move(out));
}

std::expected<Bytes, Error> seal_http(const Vault& vault, CheckId id, const HttpConfig& c,
                                      const HttpSecrets& secrets) {
    auto binding = HttpBinding::of(c);
    if (!binding) {
        return std::unexpected(Error::invalid(
            "url", "This value " + config::rules::display(config::rules::Reason::Invalid) + "."));
    }
    const Secret encoded = secrets.encode();
    const Secret plain = frame(binding->to_json(), encoded.bytes());
    return seal(vault, kHttpLabel, id, plain);
}

std::expected<HttpSecrets, Error> open_http(const Vault& vault, CheckId id, const HttpConfig& c,
                                            const Bytes& stored) {
    auto plain = open(vault, kHttpLabel, id, stored);
    if (!plain) {
        return std::unexpected(std::move(plain.error()));
    }
    auto parts = unframe(std::move(*plain));
    if (!parts) {
        return std::unexpected(std::move(parts.error()));
    }
    auto saved = HttpBinding::read(parts->binding);
    if (!saved) {
        return std::unexpected(malformed());
    }
    auto now = HttpBinding::of(c);
    // Secret header names must match in order as well as spelling, and the user name counts for
    // Basic alone. Certificate checks may be turned on after sealing but not off: saved false and
    // now true passes, saved true and now false does not. A URL without an origin fails as well.
    const bool same = now && saved->origin == now->origin && saved->headers == now->headers &&
                      saved->auth.kind == now->auth.kind &&
                      (saved->auth.kind != config::http::AuthKind::Basic ||
                       saved->auth.username == now->auth.username) &&
                      (now->verify_tls || !saved->verify_tls);
    if (!same) {
        return std::unexpected(Error::of(Error::Kind::SecretsUnbound));
    }
    auto secrets = HttpSecrets::decode(parts->secrets.bytes());
    if (!secrets) {
        return std::unexpected(malformed());
    }
    return std::move(*secrets);
}

std::expected<Bytes, Error> seal_snmp(const Vault& vault, CheckId id, SnmpTarget target,
                                      const SnmpSecrets& secrets) {
    const SnmpBinding binding{target.config.version, target.config.username,
                              std::string(target.host)};
    const Secret encoded = encode_snmp(secrets);
    const Secret plain = frame(binding.to_json(), encoded.bytes());
    return seal(vault, kSnmpLabel, id, plain);
}

std::expected<SnmpSecrets, Error> open_snmp(const Vault& vault, CheckId id, SnmpTarget target,
                                            StoredSnmp stored) {
    auto plain = open(vault, kSnmpLabel, id, stored.bytes);
    if (!plain) {
        return std::unexpected(std::move(plain.error()));
    }
    auto parts = unframe(std::move(*plain));
    if (!parts) {
        return std::unexpected(std::move(parts.error()));
    }
    auto saved = SnmpBinding::read(parts->binding);
    if (!saved) {
        return std::unexpected(malformed());
    }
    if (saved->version != target.config.version || saved->username != target.config.username) {
        return std::unexpected(Error::of(Error::Kind::SecretsUnbound));
    }
    // The legacy host is consulted when the binding names none, so it cannot override a bound
    // host. This may be a view into saved, which has to outlive the comparison below.
    std::optional<std::string_view> host = saved->host;
    if (!host) {
        host = stored.legacy_host;
    }
    if (!host) {
        return std::unexpected(Error::of(Error::Kind::SecretsUnbound));
    }
    if (ascii_lower(*host) != ascii_lower(target.host)) {
        return std::unexpected(Error::of(Error::Kind::SecretsForOtherHost));
    }
    auto secrets = decode_snmp(parts->secrets.bytes());
    if (!secrets) {
        return std::unexpected(malformed());
    }
    // decode_snmp sets either the community or both passwords, so this tests that the encoded
    // shape suits the version. An empty password still counts as a value.
    const bool fits = target.config.version == config::snmp::SnmpVersion::V2C
                          ? secrets->community.has_value()
                          : secrets->authPassword.has_value();
    if (!fits) {
        return std::unexpected(malformed());
    }
    return std::move(*secrets);
}

// No salt goes in, so equal tokens give equal digests and a stored digest can be compared with a
// newly computed one.
std::string push_digest(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
    return base64url::encode(d);
}

// The token is the whole plaintext, which is why open_push returns it without unframing. The
// context still ties it to the check id.
std::expected<Bytes, Error> seal_push(const Vault& vault, CheckId id, std::string_view token) {
    const Secret plain(token);
    return seal(vault, kPushLabel, id, plain);
}

std::expected<Secret, Error> open_push(const Vault& vault, CheckId id, const Bytes& stored) {
    return open(vault, kPushLabel, id, stored);
}

}  // namespace hub::fleet::checks::store::sealed
