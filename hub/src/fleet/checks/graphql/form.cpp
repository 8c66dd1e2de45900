/*
 * Turns the decoded GraphQL inputs for creating and updating a check into the model's own values.
 * config picks a builder by the input's shape, and each builder checks number widths, fills in
 * defaults and returns a Draft: a definition, or a request for a push token, plus any group
 * children. create and update gather field errors from all parts first and call finish only when
 * there are none, so a token is drawn for an accepted form alone. create fills absent settings
 * with defaults, while update leaves them absent to mean no change.
 */
#include "fleet/checks/graphql/form.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <limits>
#include <set>

#include "base64url.hpp"

namespace hub::fleet::checks::graphql::form {

namespace {

namespace cfg = config;
using credentials::secret::Secret;

constexpr std::string_view out_of_range = "This number is out of range.";
constexpr std::string_view bad_id = "That id is not valid.";
// 32 bytes give a token 256 bits of randomness; the encoded text is longer than this.
constexpr std::size_t token_bytes = 32;

std::unexpected<FieldError> refuse(std::string_view field, std::string_view message) {
    return std::unexpected(FieldError::make(field, message));
}

// A number sent for a field of `Unsigned` width (or up to `most`).
template <class Unsigned>
std::expected<Unsigned, FieldError> held(
    std::int32_t sent, std::string_view field,
    std::uint32_t most = std::numeric_limits<Unsigned>::max()) {
    // The sign is tested before the cast, because -1 would turn into 4294967295 and pass as a
    // 32-bit value. For a port the limit is 65535, so 65536 is refused. This guards the width of
    // the field and nothing narrower: 0 passes.
    if (sent < 0 || static_cast<std::uint32_t>(sent) > most)
        return refuse(field, out_of_range);
    return static_cast<Unsigned>(sent);
}

template <class Unsigned>
std::expected<Unsigned, FieldError> held_or(const std::optional<std::int32_t>& sent,
                                            Unsigned fallback, std::string_view field) {
    // Only an absent number takes the fallback. A 0 that was sent is kept as 0.
    if (!sent)
        return fallback;
    return held<Unsigned>(*sent, field);
}

// For configurations that go into the definition as they are, with no entered secrets and no
// children.
Draft plain(cfg::Variant value) {
    return Draft{model::Definition(cfg::CheckConfig{std::move(value)}), {}};
}

std::string ascii_lower(std::string text) {
    // Changes A to Z alone, whatever the locale, and leaves the bytes of non-ASCII text as they
    // were.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::expected<Draft, FieldError> icmp(const input::IcmpShape& s) {
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 2000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    // An absent address family means IPv4, not a choice made at run time.
    return plain(
        cfg::Icmp{.timeoutMs = *timeout, .ipVersion = s.ipVersion.value_or(cfg::IpVersion::V4)});
}

std::expected<Draft, FieldError> tcp(const input::TcpShape& s) {
    auto port = held<std::uint16_t>(s.port, "port");
    if (!port)
        return std::unexpected(port.error());
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 5000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    return plain(cfg::Tcp{.port = *port, .timeoutMs = *timeout});
}

std::expected<Draft, FieldError> tls(input::TlsShape s) {
    auto port = held_or<std::uint16_t>(s.port, 443, "port");
    if (!port)
        return std::unexpected(port.error());
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 5000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    return plain(
        cfg::Tls{.port = *port, .serverName = std::move(s.serverName), .timeoutMs = *timeout});
}

std::expected<Draft, FieldError> http(input::HttpShape s) {
    // Stays empty both when no list was sent and when an empty one was, so the two cannot be told
    // apart later.
    std::vector<cfg::http::StatusRange> accepted;
    if (s.acceptedStatus) {
        for (const auto& range : *s.acceptedStatus) {
            auto from = held<std::uint16_t>(range.from, "acceptedStatus");
            auto to = held<std::uint16_t>(range.to, "acceptedStatus");
            // Either end failing refuses the whole list under one field name: a range from 200 to
            // 70000 does not fit 16 bits and ends the form's config here.
            if (!from || !to)
                return refuse("acceptedStatus", out_of_range);
            accepted.push_back(cfg::http::StatusRange{.from = *from, .to = *to});
        }
    }
    // Held in 8 bits, so 255 is the most that passes and 256 is refused.
    auto redirects = held_or<std::uint8_t>(s.maxRedirects, 10, "maxRedirects");
    if (!redirects)
        return std::unexpected(redirects.error());
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 10000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());

    // Built as an HttpInput instead of going through plain, because headers and credentials still
    // carry the secrets as entered, apart from the settings.
    cfg::secrets::HttpInput in;
    in.settings.url = std::move(s.url);
    in.settings.method = s.method.value_or(cfg::http::HttpMethod::Get);
    in.settings.body = std::move(s.body);
    in.settings.maxRedirects = *redirects;
    in.settings.acceptedStatus = std::move(accepted);
    in.settings.keyword = std::move(s.keyword);
    in.settings.jsonQuery = std::move(s.jsonQuery);
    in.settings.jsonExpected = std::move(s.jsonExpected);
    in.settings.verifyTls = s.verifyTls.value_or(true);
    in.settings.timeoutMs = *timeout;
    if (s.headers) {
        // Headers keep the order they were sent in, and a repeated name stays repeated.
        for (auto& header : *s.headers) {
            in.headers.push_back(
                cfg::secrets::EnteredHeader{.name = std::move(header.value.name),
                                            .value = std::move(header.value.value.value)});
        }
    }
    // Without a sign-in, the credentials stay as HttpInput constructs them.
    if (s.auth) {
        auto& auth = s.auth->value.value;
        if (auto* basic = std::get_if<input::Opaque<input::BasicShape>>(&auth)) {
            in.credentials = cfg::secrets::credentials_kind::Basic{
                .username = std::move(basic->value.username),
                .password = std::move(basic->value.password.value)};
        } else {
            // Whatever is not Basic is read as Bearer. If the variant gains another kind, std::get
            // throws here until it has its own branch.
            in.credentials = cfg::secrets::credentials_kind::Bearer{
                .token = std::move(std::get<input::BearerShape>(auth).token.value)};
        }
    }
    return Draft{model::Definition(std::move(in)), {}};
}

std::expected<Draft, FieldError> dns(input::DnsShape s) {
    return plain(cfg::Dns{.name = std::move(s.name),
                          .recordType = s.recordType.value_or(cfg::DnsRecordType::A),
                          .resolver = s.resolver,
                          .expected = std::move(s.expected)});
}

std::expected<Draft, FieldError> group(const input::GroupShape& s) {
    // Counts the ids as sent, before repeats are dropped, so a list over the limit is refused even
    // if its distinct ids would fit. It also keeps an overlong list from being parsed.
    if (s.childIds.size() > max_children) {
        return refuse("childIds",
                      "A group takes at most " + std::to_string(max_children) + " children.");
    }
    Draft out = plain(cfg::Group{});
    std::set<CheckId> seen;
    for (const auto& text : s.childIds) {
        auto id = CheckId::parse(text);
        if (!id)
            return refuse("childIds", bad_id);
        // Keeps the first of each repeated id and the order sent: A, B, A gives A, B. Comparing
        // parsed ids, not text, also catches two spellings of one id.
        if (seen.insert(*id).second)
            out.children.push_back(*id);
    }
    return out;
}

// Shared by the types that hold one text and a timeout. The member pointer says which field of
// Record takes the text, such as Docker's container or Systemd's unit.
template <class Record>
std::expected<Draft, FieldError> timed(std::string text, std::optional<std::int32_t> timeoutMs,
                                       std::uint32_t fallback, std::string Record::*member) {
    auto timeout = held_or<std::uint32_t>(timeoutMs, fallback, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    Record record;
    record.*member = std::move(text);
    record.timeoutMs = *timeout;
    return plain(std::move(record));
}

std::expected<Draft, FieldError> tailscale_ping(input::TailscalePingShape s) {
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 5000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    return plain(cfg::TailscalePing{.target = std::move(s.target), .timeoutMs = *timeout});
}

std::expected<Draft, FieldError> domain_expiry(input::DomainExpiryShape s) {
    auto warn = held_or<std::uint32_t>(s.warnDays, 30, "warnDays");
    if (!warn)
        return std::unexpected(warn.error());
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 10000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    // Domain names ignore case, so lowering them gives one stored form: "Example.COM" becomes
    // "example.com".
    return plain(cfg::DomainExpiry{
        .domain = ascii_lower(std::move(s.domain)), .warnDays = *warn, .timeoutMs = *timeout});
}

bool is_domain_expiry(const model::Definition& d) {
    // get_if gives null for definitions that hold something other than a plain configuration, such
    // as HTTP, SNMP or push, and the answer is then false.
    const auto* plain_config = std::get_if<cfg::CheckConfig>(&d);
    return plain_config && plain_config->type() == cfg::CheckType::DomainExpiry;
}

// The definition of a draft, a push request drawing its token.
std::expected<model::Definition, FormError> finish(Draft& draft, const TokenSource& token) {
    // Moves out the definition alone. The draft's children stay in place, and both callers take
    // them afterwards.
    if (auto* definition = std::get_if<model::Definition>(&draft.value))
        return std::move(*definition);
    auto drawn = token();
    // No field is to blame for a failed draw, so it is reported by a flag instead of a field
    // error.
    if (!drawn)
        return std::unexpected(FormError{.token_failed = true});
    return model::Definition(model::PushDefinition{std::move(*drawn)});
}

}  // namespace

std::optional<std::string> fresh_push_token() {
    std::array<unsigned char, token_bytes> random{};
    // RAND_bytes returns 1 on success only. Any other result gives no token, so a buffer that was
    // not properly filled is never encoded.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        OPENSSL_cleanse(random.data(), random.size());
        return std::nullopt;
    }
    std::string out = base64url::encode(random);
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is not
    // read again.
    OPENSSL_cleanse(random.data(), random.size());
    return out;
}

bool UpdateForm::is_empty() const {
    // Removing the parent counts as a change, since only Keep is treated as nothing sent. children
    // and new_token need no test of their own, because update sets them only together with a
    // definition.
    return std::holds_alternative<Keep>(parent) && !name && !definition &&
           !settings.intervalSeconds && !settings.retries && !settings.retryIntervalSeconds &&
           !settings.degradedThresholdMs && !invert;
}

namespace snmp {

std::expected<Draft, FieldError> snmp(input::SnmpShape s) {
    auto port = held_or<std::uint16_t>(s.port, 161, "port");
    if (!port)
        return std::unexpected(port.error());
    auto timeout = held_or<std::uint32_t>(s.timeoutMs, 5000, "timeoutMs");
    if (!timeout)
        return std::unexpected(timeout.error());
    // The secrets go beside the config, not into it, so the definition holds them as entered
    // values.
    cfg::snmp::SnmpInput in;
    in.config.port = *port;
    in.config.version = s.version.value_or(cfg::snmp::SnmpVersion::V2C);
    in.config.oid = std::move(s.oid);
    in.config.expected = std::move(s.expected);
    in.config.username = std::move(s.username);
    in.config.timeoutMs = *timeout;
    // An absent secret stays nullopt and does not become an empty one, so later code can tell "not
    // sent" from "sent empty".
    auto secret = [](std::optional<input::SecretText>& text) -> std::optional<Secret> {
        if (!text)
            return std::nullopt;
        return std::move(text->value);
    };
    in.community = secret(s.community);
    in.authPassword = secret(s.authPassword);
    in.privacyPassword = secret(s.privacyPassword);
    return Draft{model::Definition(std::move(in)), {}};
}

}  // namespace snmp

// Takes the shape by value so that its texts and secrets can be moved into the draft. A builder
// stops at its first problem, so a config adds at most one field error.
std::expected<Draft, FieldError> config(input::ConfigShape shape) {
    return std::visit(
        [](auto&& member) -> std::expected<Draft, FieldError> {
            using M = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<M, input::IcmpShape>) {
                return icmp(member);
            } else if constexpr (std::is_same_v<M, input::TcpShape>) {
                return tcp(member);
            } else if constexpr (std::is_same_v<M, input::TlsShape>) {
                return tls(std::move(member));
            } else if constexpr (std::is_same_v<M, input::Opaque<input::HttpShape>>) {
                return http(std::move(member.value));
            } else if constexpr (std::is_same_v<M, input::DnsShape>) {
                return dns(std::move(member));
            } else if constexpr (std::is_same_v<M, input::PushShape>) {
                // The member exists to select the type, so false has no meaning and is refused.
                if (!member.push)
                    return refuse("config", "Send push: true.");
                // Leaves the token undrawn, since other fields of the form may still be refused;
                // finish draws it.
                return Draft{PushRequest{}, {}};
            } else if constexpr (std::is_same_v<M, input::GroupShape>) {
                return group(member);
            } else if constexpr (std::is_same_v<M, input::DockerShape>) {
                return timed<cfg::Docker>(std::move(member.container), member.timeoutMs, 10000,
                                          &cfg::Docker::container);
            } else if constexpr (std::is_same_v<M, input::Opaque<input::SnmpShape>>) {
                return snmp::snmp(std::move(member.value));
            } else if constexpr (std::is_same_v<M, input::SystemdShape>) {
                return timed<cfg::Systemd>(std::move(member.unit), member.timeoutMs, 10000,
                                           &cfg::Systemd::unit);
            } else if constexpr (std::is_same_v<M, input::TailscalePingShape>) {
                return tailscale_ping(std::move(member));
            } else {
                // A shape added to the variant without a branch above stops the build here instead
                // of being read as a domain check.
                static_assert(std::is_same_v<M, input::DomainExpiryShape>);
                return domain_expiry(std::move(member));
            }
        },
        std::move(shape.value));
}

// Three outcomes: an explicit removal, a new parent, or no change.
ParentForm parent(const input::ParentChange& sent, std::vector<FieldError>& errors) {
    if (std::holds_alternative<input::LeaveParent>(sent))
        return Remove{};
    if (const auto* text = std::get_if<std::string>(&sent)) {
        if (auto id = CheckId::parse(*text))
            return *id;
        errors.push_back(FieldError::make("parentId", bad_id));
    }
    // Also reached after a bad id. That Keep is never applied, because the error just added makes
    // update refuse the form.
    return Keep{};
}

std::expected<model::NewCheck, FormError> create(input::CreateShape shape,
                                                 const TokenSource& token) {
    // Problems are gathered across the ids, the config and the settings, so a client sees a bad
    // device id and a bad interval in one answer.
    std::vector<FieldError> errors;
    auto device = ids::DeviceId::parse(shape.deviceId);
    if (!device)
        errors.push_back(FieldError::make("deviceId", bad_id));
    std::optional<CheckId> parent_id;
    if (shape.parentId) {
        if (auto id = CheckId::parse(*shape.parentId)) {
            parent_id = *id;
        } else {
            errors.push_back(FieldError::make("parentId", bad_id));
        }
    }
    auto draft = config(std::move(shape.config.value));
    if (!draft)
        errors.push_back(std::move(draft.error()));
    // convert writes to the same error list, so it has to run before the list is tested.
    auto settings = settings::RawSettings{.intervalSeconds = shape.intervalSeconds,
                                          .retries = shape.retries,
                                          .retryIntervalSeconds = shape.retryIntervalSeconds,
                                          .degradedThresholdMs = shape.degradedThresholdMs}
                        .convert(errors);
    // Past this point device and draft are known to hold values, which the dereferences below rely
    // on.
    if (!errors.empty())
        return std::unexpected(FormError{.fields = std::move(errors)});

    auto definition = finish(*draft, token);
    if (!definition)
        return std::unexpected(std::move(definition.error()));
    model::NewCheck out{.device = *device,
                        .parent = parent_id,
                        .name = std::move(shape.name),
                        .definition = std::move(*definition),
                        .children = std::move(draft->children)};
    // A domain expiry check starts with 0 retries, other types with 3; a sent number wins, 0
    // included. The type is read from out because the local definition has been moved from.
    out.retries = settings.retries.value_or(is_domain_expiry(out.definition) ? 0 : 3);
    out.intervalSeconds = settings.intervalSeconds.value_or(60);
    out.retryIntervalSeconds = settings.retryIntervalSeconds.value_or(20);
    out.degradedThresholdMs = settings.degradedThresholdMs.value_or(1000);
    out.invert = shape.invert.value_or(false);
    return out;
}

// Same order as create: gather errors, refuse, then draw a token if one is needed.
std::expected<UpdateForm, FormError> update(input::UpdateShape shape, const TokenSource& token) {
    std::vector<FieldError> errors;
    UpdateForm out;
    out.parent = parent(shape.parentId, errors);
    // Stays empty when no config was sent, which leaves the definition unset and the stored one
    // alone.
    std::optional<Draft> draft;
    if (shape.config) {
        auto read = config(std::move(shape.config->value));
        if (read) {
            draft = std::move(*read);
        } else {
            errors.push_back(std::move(read.error()));
        }
    }
    out.settings = settings::RawSettings{.intervalSeconds = shape.intervalSeconds,
                                         .retries = shape.retries,
                                         .retryIntervalSeconds = shape.retryIntervalSeconds,
                                         .degradedThresholdMs = shape.degradedThresholdMs}
                       .convert(errors);
    if (!errors.empty())
        return std::unexpected(FormError{.fields = std::move(errors)});
    if (draft) {
        // Sending a push config in an update draws a new token each time; this flag tells the
        // caller that it happened.
        out.new_token = std::holds_alternative<PushRequest>(draft->value);
        auto definition = finish(*draft, token);
        if (!definition)
            return std::unexpected(std::move(definition.error()));
        const auto* plain_config = std::get_if<cfg::CheckConfig>(&*definition);
        // Children are handed over for a group only. The test must come before the move below,
        // because plain_config points into the local definition.
        if (plain_config && plain_config->type() == cfg::CheckType::Group)
            out.children = std::move(draft->children);
        out.definition = std::move(*definition);
    }
    // The name and invert pass through as sent, absent ones included, since a default here would
    // overwrite the stored value.
    out.name = std::move(shape.name);
    out.invert = shape.invert;
    return out;
}

}  // namespace hub::fleet::checks::graphql::form
