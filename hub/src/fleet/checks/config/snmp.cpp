/*
 * Reads, writes and checks the settings of an SNMP check and separates its secrets from them.
 * deserialize does not call validate, so a caller that needs the rules kept must run it; split
 * does so before it looks at a secret. The version decides which fields may be present: V2C takes
 * a community, V3 a user name and two optional passwords, and a filled field of the other version
 * is refused instead of ignored. validate uses oid_arcs just as a test and discards the numbers.
 */
#include "fleet/checks/config/snmp.hpp"

#include <unicode/utf8.h>

#include "fleet/checks/config/detail/members.hpp"

namespace hub::fleet::checks::config::snmp {

namespace {

using rules::Reason;
using rules::refuse;

// Indexed by the enumerator's value, V2C 0 and V3 1, and used for reading as well as writing; keep
// it in the order of SnmpVersion.
constexpr std::string_view version_names[] = {"V2C", "V3"};

constexpr std::size_t max_arcs = 128;
constexpr std::size_t max_expected_bytes = 1024;
constexpr std::size_t max_username_bytes = 32;
constexpr std::size_t max_secret_bytes = 256;
constexpr std::size_t min_password_characters = 8;

// Below U+0020, or U+007F to U+009F; the text is taken as UTF-8 where it is,
// and any byte of a broken sequence below 0x20 still counts.
bool has_control(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        const std::int32_t at = i;
        U8_NEXT(s, i, length, c);
        // A broken sequence is judged by its first byte, so a stray 0x85 counts as a control.
        // Well-formed text is judged by code point: C3 85 is U+00C5 and passes although its second
        // byte is 0x85.
        if (c < 0) {
            c = s[at];
        }
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            return true;
        }
    }
    return false;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which equals the number of
// characters only in valid UTF-8; v3_password tests that first.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) {
            ++n;
        }
    }
    return n;
}

void drop_empty(std::optional<Secret>& s) {
    if (s && s->empty()) {
        s.reset();
    }
}

// The upper limit counts bytes, the lower one characters: seven two-byte letters are 14 bytes and
// still too short. An absent password passes.
rules::Verdict v3_password(const std::optional<Secret>& s, std::string_view field) {
    if (!s) {
        return {};
    }
    if (!rules::is_utf8(s->text())) {
        return refuse(Reason::Invalid, field);
    }
    if (s->size() > max_secret_bytes) {
        return refuse(Reason::too_long(max_secret_bytes), field);
    }
    if (scalar_count(s->text()) < min_password_characters) {
        return refuse(Reason::too_short(min_password_characters), field);
    }
    return {};
}

}  // namespace

std::string_view name(SnmpVersion version) {
    return version_names[static_cast<std::size_t>(version)];
}

void SnmpConfig::serialize(json::Object& d) const {
    d.insert("port", port);
    d.insert("version", std::string(name(version)));
    d.insert("oid", oid);
    // An absent optional leaves its key out instead of writing null.
    if (expected) {
        d.insert("expected", *expected);
    }
    if (username) {
        d.insert("username", *username);
    }
    d.insert("timeoutMs", timeoutMs);
}

Read<SnmpConfig> SnmpConfig::deserialize(const json::Object& d) {
    // The list must name each key that serialize writes, plus "type"; a new member has to be added
    // in both places.
    if (auto k = detail::known_members(
            d, {"type", "port", "version", "oid", "expected", "username", "timeoutMs"},
            "an snmp check");
        !k) {
        return std::unexpected(k.error());
    }
    SnmpConfig c;
    auto port = detail::unsigned_member<std::uint16_t>(d, "port", 161);
    if (!port) {
        return std::unexpected(port.error());
    }
    c.port = *port;
    auto version = detail::enum_member<SnmpVersion>(d, "version", version_names, SnmpVersion::V2C);
    if (!version) {
        return std::unexpected(version.error());
    }
    c.version = *version;
    auto oid = detail::text(d, "oid");
    if (!oid) {
        return std::unexpected(oid.error());
    }
    c.oid = std::move(*oid);
    auto expected = detail::optional_text(d, "expected");
    if (!expected) {
        return std::unexpected(expected.error());
    }
    c.expected = std::move(*expected);
    auto username = detail::optional_text(d, "username");
    if (!username) {
        return std::unexpected(username.error());
    }
    c.username = std::move(*username);
    auto timeout = detail::unsigned_member<std::uint32_t>(d, "timeoutMs", 5000);
    if (!timeout) {
        return std::unexpected(timeout.error());
    }
    c.timeoutMs = *timeout;
    return c;
}

rules::Verdict SnmpConfig::validate() const {
    if (port == 0) {
        return refuse(Reason::between(1, 65535), "port");
    }
    if (oid.empty()) {
        return refuse(Reason::Empty, "oid");
    }
    if (!oid_arcs(oid)) {
        return refuse(Reason::Invalid, "oid");
    }
    if (expected && expected->size() > max_expected_bytes) {
        return refuse(Reason::too_long(max_expected_bytes), "expected");
    }
    if (version == SnmpVersion::V2C) {
        // Tests presence, not content: even an empty user name is refused for V2C.
        if (username) {
            return refuse(Reason::OtherVersion, "username");
        }
    } else {
        if (!username || username->empty()) {
            return refuse(Reason::Empty, "username");
        }
        if (username->size() > max_username_bytes) {
            return refuse(Reason::too_long(max_username_bytes), "username");
        }
        if (has_control(*username)) {
            return refuse(Reason::ControlCharacters, "username");
        }
    }
    if (timeoutMs < 100 || timeoutMs > 60000) {
        return refuse(Reason::between(100, 60000), "timeoutMs");
    }
    return {};
}

// Turns "1.3.6" into {1, 3, 6}. An empty piece, from a leading, final or double dot, refuses the
// whole text, and so does a 129th arc.
std::optional<std::vector<std::uint32_t>> oid_arcs(std::string_view text) {
    std::vector<std::uint32_t> arcs;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty()) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so value is at most 4294967295 before the next step and the
            // 64-bit sum cannot overflow; 4294967296 is refused.
            if (value > 0xffffffffu) {
                return std::nullopt;
            }
        }
        // More arcs than allowed can stop the walk early.
        if (arcs.size() == max_arcs) {
            return std::nullopt;
        }
        arcs.push_back(static_cast<std::uint32_t>(value));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // The first two arcs are encoded together as 40 * first + second, so 1.40 would collide with
    // 2.0 at 80. Below 2 the second arc therefore ends at 39, while 2.999 is allowed. The size
    // test comes first because it guards arcs[1].
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
        return std::nullopt;
    }
    return arcs;
}

std::expected<SnmpSplit, rules::Problem> SnmpInput::split(SnmpInput input) {
    // The secrets wipe themselves when input goes out of scope on a failure.
    if (auto v = input.config.validate(); !v) {
        return std::unexpected(v.error());
    }
    // Has to precede the version branches: an empty community sent with V3 becomes absent here
    // rather than being refused as OtherVersion.
    drop_empty(input.community);
    drop_empty(input.authPassword);
    drop_empty(input.privacyPassword);
    if (input.config.version == SnmpVersion::V3) {
        if (input.community) {
            return std::unexpected(rules::Problem{Reason::OtherVersion, "community"});
        }
        if (auto v = v3_password(input.authPassword, "authPassword"); !v) {
            return std::unexpected(v.error());
        }
        if (auto v = v3_password(input.privacyPassword, "privacyPassword"); !v) {
            return std::unexpected(v.error());
        }
    } else {
        if (input.authPassword) {
            return std::unexpected(rules::Problem{Reason::OtherVersion, "authPassword"});
        }
        if (input.privacyPassword) {
            return std::unexpected(rules::Problem{Reason::OtherVersion, "privacyPassword"});
        }
        if (input.community && input.community->size() > max_secret_bytes) {
            return std::unexpected(rules::Problem{Reason::too_long(max_secret_bytes), "community"});
        }
    }
    // Reached with secrets absent too; neither version requires one here.
    return SnmpSplit{std::move(input.config),
                     SnmpCredentials{std::move(input.community), std::move(input.authPassword),
                                     std::move(input.privacyPassword)}};
}

}  // namespace hub::fleet::checks::config::snmp
