#include "fleet/checks/sealing.hpp"

#include <string_view>

#include "json/json.hpp"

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
using credentials::vault::Sealed;
namespace kinds = config::secrets::credentials_kind;

constexpr std::string_view type_changed =
    "A check keeps its type. Delete it and add a new check instead.";

std::string context(CheckType type, CheckId id) {
    return fmt::format("checks.{}_checks/{}", type.sql(), id.to_string());
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// What an HTTP check's secrets are bound to: its origin, its secret header
// names, its sign-in and its TLS checking; nothing without an origin.
std::optional<std::string> http_binding(const HttpConfig& c) {
    auto origin = rules::origin(c.url);
    if (!origin) {
        return std::nullopt;
    }
    json::Object b;
    b.insert("origin", std::move(*origin));
    json::Array names;
    for (const auto& h : c.headers) {
        if (!h.value) {
            names.emplace_back(ascii_lower(h.name));
        }
    }
    b.insert("headers", std::move(names));
    b.insert("auth", config::http::write_auth(c.auth));
    b.insert("verify_tls", c.verifyTls);
    return json::write(b);
}

std::string snmp_binding(const SnmpConfig& c, std::string_view host) {
    json::Object b;
    b.insert("version", std::string(config::snmp::name(c.version)));
    b.insert("username", c.username ? json::Value(*c.username) : json::Value(nullptr));
    b.insert("host", std::string(host));
    return json::write(b);
}

// The sealed text: the binding's length in four bytes, the binding, then the
// secrets, in one buffer reserved once.
Secret frame(std::string_view binding, const Secret& secrets) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + binding.size() + secrets.size());
    const auto n = static_cast<std::uint32_t>(binding.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out.insert(out.end(), binding.begin(), binding.end());
    out.insert(out.end(), secrets.bytes().begin(), secrets.bytes().end());
    return Secret::adopt(std::move(out));
}

struct Unframed {
    std::string_view binding;
    std::span<const std::uint8_t> secrets;
};

std::optional<Unframed> unframe(const Secret& plain) {
    const auto b = plain.bytes();
    if (b.size() < 4) {
        return std::nullopt;
    }
    const std::size_t n =
        (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    if (n > b.size() - 4) {
        return std::nullopt;
    }
    return Unframed{{reinterpret_cast<const char*>(b.data() + 4), n}, b.subspan(4 + n)};
}

Secret encode_snmp(const SnmpSecrets& s) {
    std::size_t capacity = 64;
    for (const auto* v : {&s.community, &s.authPassword, &s.privacyPassword}) {
        if (*v) {
            capacity += json::string_bound((*v)->size()) + 24;
        }
    }
    json::SecretWriter w(capacity);
    w.begin_object();
    for (auto [key, v] :
         {std::pair{"community", &s.community}, std::pair{"auth_password", &s.authPassword},
          std::pair{"privacy_password", &s.privacyPassword}}) {
        w.key(key);
        *v ? w.string((*v)->text()) : w.null();
    }
    w.end_object();
    auto bytes = w.finish();
    return bytes ? Secret::adopt(std::move(*bytes)) : Secret();
}

std::optional<SnmpSecrets> decode_snmp(std::span<const std::uint8_t> bytes) {
    auto doc = json::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!doc || doc->if_object() == nullptr) {
        if (doc) {
            json::wipe(*doc);
        }
        return std::nullopt;
    }
    SnmpSecrets out;
    bool ok = true;
    for (auto [key, slot] :
         {std::pair{"community", &out.community}, std::pair{"auth_password", &out.authPassword},
          std::pair{"privacy_password", &out.privacyPassword}}) {
        const json::Value* v = doc->if_object()->find(key);
        if (v == nullptr || v->is_null()) {
            continue;
        }
        if (const std::string* s = v->if_string()) {
            *slot = Secret(std::string_view(*s));
        } else {
            ok = false;
        }
    }
    json::wipe(*doc);
    return ok ? std::optional<SnmpSecrets>(std::move(out)) : std::nullopt;
}

std::optional<Secret> open_bytes(const Access& access, CheckType type, CheckId id,
                                 const std::vector<std::uint8_t>& stored) {
    auto sealed = Sealed::from_bytes(stored);
    if (!sealed) {
        return std::nullopt;
    }
    auto plain = access.vault.open(*sealed, context(type, id));
    if (!plain) {
        return std::nullopt;
    }
    return std::move(*plain);
}

std::optional<HttpSecrets> open_http(const Access& access, CheckId id, const HttpConfig& stored,
                                     const std::vector<std::uint8_t>& bytes) {
    auto plain = open_bytes(access, CheckType::Http, id, bytes);
    if (!plain) {
        return std::nullopt;
    }
    const auto parts = unframe(*plain);
    const auto binding = http_binding(stored);
    if (!parts || !binding || parts->binding != *binding) {
        return std::nullopt;
    }
    auto secrets = HttpSecrets::decode(parts->secrets);
    if (!secrets) {
        return std::nullopt;
    }
    return std::move(*secrets);
}

enum class SnmpOpen { Opened, OtherHost, Unopened };

SnmpOpen open_snmp(const Access& access, CheckId id, const SnmpConfig& stored,
                   const std::vector<std::uint8_t>& bytes, std::optional<SnmpSecrets>& out) {
    auto plain = open_bytes(access, CheckType::Snmp, id, bytes);
    if (!plain) {
        return SnmpOpen::Unopened;
    }
    const auto parts = unframe(*plain);
    if (!parts) {
        return SnmpOpen::Unopened;
    }
    auto binding = json::parse(parts->binding);
    const json::Object* b = binding ? binding->if_object() : nullptr;
    if (b == nullptr) {
        return SnmpOpen::Unopened;
    }
    const json::Value* version = b->find("version");
    const json::Value* user = b->find("username");
    const json::Value* host = b->find("host");
    if (version == nullptr || user == nullptr || host == nullptr || host->if_string() == nullptr ||
        *version != json::Value(std::string(config::snmp::name(stored.version))) ||
        *user != (stored.username ? json::Value(*stored.username) : json::Value(nullptr))) {
        return SnmpOpen::Unopened;
    }
    if (ascii_lower(*host->if_string()) != ascii_lower(access.device_host)) {
        return SnmpOpen::OtherHost;
    }
    out = decode_snmp(parts->secrets);
    return out ? SnmpOpen::Opened : SnmpOpen::Unopened;
}

// The stored document read back with its row's type; nothing when it does
// not read or names another type.
std::optional<CheckConfig> config_of(std::string_view type, const json::Value& stored) {
    const json::Object* o = stored.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    json::Object document = *o;
    if (const json::Value* t = document.find("type")) {
        if (t->if_string() == nullptr || *t->if_string() != type) {
            return std::nullopt;
        }
    } else {
        document.insert("type", std::string(type));
    }
    auto c = CheckConfig::deserialize(document);
    if (!c) {
        return std::nullopt;
    }
    return std::move(*c);
}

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
    if (type_of(definition) != current.type) {
        return std::unexpected(FieldError::make("config", type_changed));
    }
    if (auto* in = std::get_if<HttpInput>(&definition)) {
        if (!leaves_a_secret_empty(*in)) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto stored = config_of(current.type, current.config);
        if (!stored || stored->type() != CheckType::Http) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto& config = std::get<HttpConfig>(stored->value);
        if (!current.sealed) {
            return rules::prepare(std::move(definition), rules::StoredHttp{std::move(config), {}});
        }
        auto secrets = open_http(access, id, config, *current.sealed);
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
        auto stored = config_of(current.type, current.config);
        if (!stored || stored->type() != CheckType::Snmp || !current.sealed) {
            return rules::prepare(std::move(definition), rules::StoredNothing{});
        }
        auto& config = std::get<SnmpConfig>(stored->value);
        std::optional<SnmpSecrets> secrets;
        switch (open_snmp(access, id, config, *current.sealed, secrets)) {
            case SnmpOpen::OtherHost:
                return rules::prepare(std::move(definition), rules::StoredNothing{});
            case SnmpOpen::Unopened:
                return std::unexpected(unopened());
            case SnmpOpen::Opened:
                break;
        }
        return rules::prepare(std::move(definition),
                              rules::StoredSnmp{std::move(config), std::move(*secrets)});
    }
    return rules::prepare(std::move(definition), rules::StoredNothing{});
}

std::expected<std::optional<std::vector<std::uint8_t>>, Failure> sealed(
    const Access& access, CheckId id, const rules::Prepared& prepared) {
    if (!prepared.secrets) {
        return std::nullopt;
    }
    Secret plain;
    CheckType type = prepared.config.type();
    if (const auto* http = std::get_if<HttpConfig>(&prepared.config.value);
        http != nullptr && std::holds_alternative<HttpSecrets>(*prepared.secrets)) {
        const auto binding = http_binding(*http);
        if (!binding) {
            return std::unexpected(Failure{FieldError::make(
                "url",
                "This value " + config::rules::display(config::rules::Reason::Invalid) + ".")});
        }
        plain = frame(*binding, std::get<HttpSecrets>(*prepared.secrets).encode());
    } else if (const auto* snmp = std::get_if<SnmpConfig>(&prepared.config.value);
               snmp != nullptr && std::holds_alternative<SnmpSecrets>(*prepared.secrets)) {
        plain = frame(snmp_binding(*snmp, access.device_host),
                      encode_snmp(std::get<SnmpSecrets>(*prepared.secrets)));
    } else {
        return std::nullopt;
    }
    auto s = access.vault.seal(plain.bytes(), context(type, id));
    if (!s) {
        return std::unexpected(Failure{std::nullopt});
    }
    return s->to_bytes();
}

}  // namespace hub::fleet::checks::sealing
