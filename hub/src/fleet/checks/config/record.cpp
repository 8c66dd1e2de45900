/*
 * Moves a check's configuration between its typed record and the stored JSON document, and applies
 * the rules its values must keep. deserialize maps the type member to a CheckType, and
 * read_variant builds the matching struct; serialize and validate start from the record and
 * dispatch through std::visit, with one overload per alternative in Write and Validate. CheckType,
 * the Variant alternatives and both type name tables share one order, because type() is computed
 * from the variant's index. Reading does not apply the value rules, so a record that was read may
 * still fail validate. HTTP and SNMP checks hand these jobs to their own config types.
 */
#include "fleet/checks/config/record.hpp"

#include <array>

#include "fleet/checks/config/detail/members.hpp"

namespace hub::fleet::checks::config {

namespace {

using detail::refused;
using rules::Reason;
using rules::refuse;

// Indexed by CheckType::Value and stored in documents, so a changed text makes existing documents
// unreadable. The array size catches a surplus name but not a missing one: that would compile and
// leave an empty view at the end.
constexpr std::array<std::string_view, CheckType::count> sql_names = {
    "icmp",   "tcp",     "tls",  "http",           "dns",          "push", "group",
    "docker", "systemd", "snmp", "tailscale_ping", "domain_expiry"};
constexpr std::array<std::string_view, CheckType::count> api_names = {
    "ICMP",   "TCP",     "TLS",  "HTTP",           "DNS",          "PUSH", "GROUP",
    "DOCKER", "SYSTEMD", "SNMP", "TAILSCALE_PING", "DOMAIN_EXPIRY"};

// Positions follow IpVersion, as those of the next table follow DnsRecordType: MX is 3 and "MX"
// stands at position 3. Reading returns the position as the enum value, so new names belong where
// their enumerator is.
constexpr std::string_view ip_version_names[] = {"V4", "V6"};
constexpr std::string_view record_type_names[] = {"A",  "AAAA", "CNAME", "MX",
                                                  "NS", "TXT",  "SRV",   "PTR"};

constexpr std::uint32_t min_timeout_ms = 100;
constexpr std::uint32_t max_timeout_ms = 60000;
constexpr std::size_t max_expected_bytes = 1024;
// Applies to container and unit names, through name_rule.
constexpr std::size_t max_name_bytes = 255;

// Unwraps a member read into a variable, or leaves the enclosing reader
// with its refusal.
#define READ_INTO(target, expression)                         \
    do {                                                      \
        auto read_ = (expression);                            \
        if (!read_) {                                         \
            return std::unexpected(std::move(read_.error())); \
        }                                                     \
        (target) = std::move(*read_);                         \
    } while (false)

// The form for known_members, whose Read<void> carries no value to move into a target. As in
// READ_INTO, the do-while makes each use a single statement and keeps read_ in a scope of its own,
// so uses can follow each other.
#define CHECK_READ(expression)                                \
    do {                                                      \
        auto read_ = (expression);                            \
        if (!read_) {                                         \
            return std::unexpected(std::move(read_.error())); \
        }                                                     \
    } while (false)

// Builds the alternative that belongs to the type. Member names are checked before values, so a
// misspelled optional member is refused instead of silently giving way to its default. The
// fallbacks repeat the defaults of the structs in the header; the two must be kept equal, or a
// missing member would read differently from a freshly made record.
Read<Variant> read_variant(CheckType type, const json::Object& d) {
    using detail::known_members;
    using detail::optional_text;
    using detail::text;
    using detail::unsigned_member;
    // The label is built from the stored type name, so a stray member of a TCP document is
    // reported against "a tcp check". Each list passed in names "type" too, since it lies in the
    // same object.
    const auto members = [&](std::initializer_list<std::string_view> names) {
        return known_members(d, names, fmt::format("a {} check", type.sql()));
    };
    switch (type) {
        case CheckType::Icmp: {
            Icmp c;
            CHECK_READ(members({"type", "timeoutMs", "ipVersion"}));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 2000));
            READ_INTO(c.ipVersion, detail::enum_member<IpVersion>(d, "ipVersion", ip_version_names,
                                                                  IpVersion::V4));
            return c;
        }
        case CheckType::Tcp: {
            Tcp c;
            CHECK_READ(members({"type", "port", "timeoutMs"}));
            // A TCP check has no default port, so a missing one is refused, whereas TLS falls back
            // to 443. The 16-bit target refuses 65536 here; 0 still reads and is left to
            // port_rule.
            READ_INTO(c.port, unsigned_member<std::uint16_t>(d, "port", std::nullopt));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 5000));
            return c;
        }
        case CheckType::Tls: {
            Tls c;
            CHECK_READ(members({"type", "port", "serverName", "timeoutMs"}));
            READ_INTO(c.port, unsigned_member<std::uint16_t>(d, "port", 443));
            READ_INTO(c.serverName, optional_text(d, "serverName"));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 5000));
            return c;
        }
        case CheckType::Http: {
            HttpConfig c;
            // No member list is checked at this point because HttpConfig::deserialize checks its
            // own.
            READ_INTO(c, HttpConfig::deserialize(d));
            return c;
        }
        case CheckType::Dns: {
            Dns c;
            CHECK_READ(members({"type", "name", "recordType", "resolver", "expected"}));
            READ_INTO(c.name, text(d, "name"));
            READ_INTO(c.recordType, detail::enum_member<DnsRecordType>(
                                        d, "recordType", record_type_names, DnsRecordType::A));
            // The address is stored as text, so it passes through a local before parsing. Absent
            // or null leaves c.resolver empty; a text that does not parse refuses the document, so
            // a bad address is never mistaken for an unset one.
            std::optional<std::string> resolver;
            READ_INTO(resolver, optional_text(d, "resolver"));
            if (resolver) {
                c.resolver = scalars::parse_ip(*resolver);
                if (!c.resolver) {
                    return refused("the member resolver is not an IP address");
                }
            }
            READ_INTO(c.expected, optional_text(d, "expected"));
            return c;
        }
        case CheckType::Push:
            // There are no settings to read, but the check still matters: {"type":"push","port":1}
            // is refused.
            CHECK_READ(members({"type"}));
            return Push{};
        case CheckType::Group:
            CHECK_READ(members({"type"}));
            return Group{};
        case CheckType::Docker: {
            Docker c;
            CHECK_READ(members({"type", "container", "timeoutMs"}));
            READ_INTO(c.container, text(d, "container"));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 10000));
            return c;
        }
        case CheckType::Systemd: {
            Systemd c;
            CHECK_READ(members({"type", "unit", "timeoutMs"}));
            READ_INTO(c.unit, text(d, "unit"));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 10000));
            return c;
        }
        case CheckType::Snmp: {
            SnmpConfig c;
            READ_INTO(c, SnmpConfig::deserialize(d));
            return c;
        }
        case CheckType::TailscalePing: {
            TailscalePing c;
            CHECK_READ(members({"type", "target", "timeoutMs"}));
            READ_INTO(c.target, optional_text(d, "target"));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 5000));
            return c;
        }
        case CheckType::DomainExpiry: {
            DomainExpiry c;
            CHECK_READ(members({"type", "domain", "warnDays", "timeoutMs"}));
            READ_INTO(c.domain, text(d, "domain"));
            // Any 32-bit number reads, 0 and 366 included; the range from 1 to 365 is applied by
            // Validate.
            READ_INTO(c.warnDays, unsigned_member<std::uint32_t>(d, "warnDays", 30));
            READ_INTO(c.timeoutMs, unsigned_member<std::uint32_t>(d, "timeoutMs", 10000));
            return c;
        }
    }
    // Reached only for a value outside the enum, which from_sql does not produce. Leaving out a
    // default case lets compilers warn when a new type is not handled above.
    return refused("the check type is unknown");
}

#undef READ_INTO
#undef CHECK_READ

// Both limits are allowed values: 100 and 60000 pass, 99 and 60001 do not.
rules::Verdict timeout_rule(std::uint32_t ms) {
    if (ms < min_timeout_ms || ms > max_timeout_ms) {
        return refuse(Reason::between(min_timeout_ms, max_timeout_ms), "timeoutMs");
    }
    return {};
}

// Only 0 needs a test, as the 16-bit type already ends at 65535.
rules::Verdict port_rule(std::uint16_t port) {
    if (port == 0) {
        return refuse(Reason::between(1, 65535), "port");
    }
    return {};
}

// Compares ASCII ranges directly instead of calling isalnum, so the result does not depend on the
// locale and bytes of multi-byte characters are refused.
bool letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name checked byte by byte: its first byte from one set, the rest from
// another, beside letters and digits.
rules::Verdict name_rule(std::string_view field, std::string_view text, std::string_view first,
                         std::string_view rest) {
    if (text.empty()) {
        return refuse(Reason::Empty, field);
    }
    if (text.size() > max_name_bytes) {
        return refuse(Reason::too_long(max_name_bytes), field);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The first byte has its own set. For containers that set is empty, so "web_1" passes and
        // "_web" is refused at position 0, though the underscore is allowed later on.
        const std::string_view extra = i == 0 ? first : rest;
        if (!letter_or_digit(c) && extra.find(c) == std::string_view::npos) {
            return refuse(Reason::Invalid, field);
        }
    }
    return {};
}

// Visitor with the rules of each type. std::visit needs a callable overload for every alternative,
// so a new check type does not compile until it has one here. Within an overload the first broken
// rule is the one returned.
struct Validate {
    rules::Verdict operator()(const Icmp& c) const { return timeout_rule(c.timeoutMs); }
    rules::Verdict operator()(const Tcp& c) const {
        if (auto v = port_rule(c.port); !v) {
            return v;
        }
        return timeout_rule(c.timeoutMs);
    }
    rules::Verdict operator()(const Tls& c) const {
        if (auto v = port_rule(c.port); !v) {
            return v;
        }
        if (auto v = timeout_rule(c.timeoutMs); !v) {
            return v;
        }
        // An unset server name is valid and skips the name rule.
        if (c.serverName) {
            return rules::dns_name("serverName", *c.serverName, false);
        }
        return {};
    }
    rules::Verdict operator()(const HttpConfig& c) const { return c.validate(); }
    rules::Verdict operator()(const Dns& c) const {
        if (auto v = rules::dns_name("name", c.name, true); !v) {
            return v;
        }
        if (c.expected && c.expected->size() > max_expected_bytes) {
            return refuse(Reason::too_long(max_expected_bytes), "expected");
        }
        return {};
    }
    rules::Verdict operator()(const Push&) const { return {}; }
    rules::Verdict operator()(const Group&) const { return {}; }
    rules::Verdict operator()(const Docker& c) const {
        if (auto v = name_rule("container", c.container, "", "_.-"); !v) {
            return v;
        }
        return timeout_rule(c.timeoutMs);
    }
    rules::Verdict operator()(const Systemd& c) const {
        // Unit names may start with some punctuation but not with a dash, which is allowed only
        // from the second byte on. The doubled backslash in the literals is a single character.
        if (auto v = name_rule("unit", c.unit, ".:@\\_", "-.:@\\_"); !v) {
            return v;
        }
        return timeout_rule(c.timeoutMs);
    }
    rules::Verdict operator()(const SnmpConfig& c) const { return c.validate(); }
    rules::Verdict operator()(const TailscalePing& c) const {
        if (c.target) {
            if (auto v = rules::host("target", *c.target); !v) {
                return v;
            }
        }
        return timeout_rule(c.timeoutMs);
    }
    rules::Verdict operator()(const DomainExpiry& c) const {
        if (auto v = rules::registered_domain("domain", c.domain); !v) {
            return v;
        }
        if (c.warnDays < 1 || c.warnDays > 365) {
            return refuse(Reason::between(1, 365), "warnDays");
        }
        return timeout_rule(c.timeoutMs);
    }
};

// Visitor that adds the members of one alternative to an object that already holds "type". It
// keeps a reference, so the object must outlive the visit; the operators can be const because they
// change only what the reference points to. Names must match the lists in read_variant, or the
// written document could not be read back.
struct Write {
    json::Object& d;
    void operator()(const Icmp& c) const {
        d.insert("timeoutMs", c.timeoutMs);
        d.insert("ipVersion", std::string(name(c.ipVersion)));
    }
    void operator()(const Tcp& c) const {
        d.insert("port", c.port);
        d.insert("timeoutMs", c.timeoutMs);
    }
    void operator()(const Tls& c) const {
        d.insert("port", c.port);
        // Left out when unset, which optional_text reads back as unset.
        if (c.serverName) {
            d.insert("serverName", *c.serverName);
        }
        d.insert("timeoutMs", c.timeoutMs);
    }
    void operator()(const HttpConfig& c) const { c.serialize(d); }
    void operator()(const Dns& c) const {
        d.insert("name", c.name);
        d.insert("recordType", std::string(name(c.recordType)));
        if (c.resolver) {
            // Turned into text here and parsed again by read_variant.
            d.insert("resolver", scalars::print_ip(*c.resolver));
        }
        if (c.expected) {
            d.insert("expected", *c.expected);
        }
    }
    void operator()(const Push&) const {}
    void operator()(const Group&) const {}
    void operator()(const Docker& c) const {
        d.insert("container", c.container);
        d.insert("timeoutMs", c.timeoutMs);
    }
    void operator()(const Systemd& c) const {
        d.insert("unit", c.unit);
        d.insert("timeoutMs", c.timeoutMs);
    }
    void operator()(const SnmpConfig& c) const { c.serialize(d); }
    void operator()(const TailscalePing& c) const {
        if (c.target) {
            d.insert("target", *c.target);
        }
        d.insert("timeoutMs", c.timeoutMs);
    }
    void operator()(const DomainExpiry& c) const {
        d.insert("domain", c.domain);
        d.insert("warnDays", c.warnDays);
        d.insert("timeoutMs", c.timeoutMs);
    }
};

}  // namespace

// Looks the text up by position and uses that position as the type: "dns" stands at 4, which is
// CheckType::Dns. An unknown text gives nothing, which deserialize turns into a refusal.
std::optional<CheckType> CheckType::from_sql(std::string_view text) {
    for (std::size_t i = 0; i < sql_names.size(); ++i) {
        if (sql_names[i] == text) {
            return CheckType(static_cast<Value>(i));
        }
    }
    return std::nullopt;
}

std::string_view CheckType::sql() const {
    return sql_names[value_];
}

std::string_view CheckType::api() const {
    return api_names[value_];
}

std::string_view name(IpVersion v) {
    return ip_version_names[static_cast<std::size_t>(v)];
}

std::string_view name(DnsRecordType t) {
    return record_type_names[static_cast<std::size_t>(t)];
}

json::Value CheckConfig::serialize() const {
    json::Object d;
    // The name comes from the variant that is held, so the written type and the members beside it
    // always belong together.
    d.insert("type", std::string(type().sql()));
    std::visit(Write{d}, value);
    return d;
}

Read<CheckConfig> CheckConfig::deserialize(const json::Value& document) {
    const json::Object* d = document.if_object();
    if (d == nullptr) {
        return refused("the check document is not an object");
    }
    const json::Value* tag = d->find("type");
    // Tests for absence first, as the pointer may only be followed when the member exists.
    if (tag == nullptr || tag->if_string() == nullptr) {
        return refused("the member type is missing or not a text");
    }
    const auto type = CheckType::from_sql(*tag->if_string());
    if (!type) {
        return refused("the member type names no check type");
    }
    auto v = read_variant(*type, *d);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    // The type is not stored separately: it follows from the alternative that read_variant chose,
    // so each case there must return the struct of its own type.
    return CheckConfig{std::move(*v)};
}

std::chrono::milliseconds CheckConfig::timeout() const {
    return std::visit(
        [](const auto& c) -> std::chrono::milliseconds {
            // Decided at compile time by whether the struct has a member called timeoutMs. DNS,
            // push and group checks have none and get the fixed 5000 ms. Renaming that member in a
            // struct would still compile and quietly switch its checks to the fixed limit.
            if constexpr (requires { c.timeoutMs; }) {
                return std::chrono::milliseconds(c.timeoutMs);
            } else {
                return fixed_timeout;
            }
        },
        value);
}

// Separate from deserialize: a stored TCP port of 0 reads without error and is refused only here.
rules::Verdict CheckConfig::validate() const {
    return std::visit(Validate{}, value);
}

}  // namespace hub::fleet::checks::config
