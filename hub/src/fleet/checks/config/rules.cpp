/*
 * Checks the names and texts of a check configuration byte by byte and gives each refusal its
 * sentence. dns_name is the shared core: it cuts the text at its dots and hands the pieces to
 * label_ok, while host and registered_domain add tests before or after it. The functions keep no
 * state, and the caller's field passes unchanged into the Problem. Letters and case are compared
 * by ASCII ranges, so the process locale has no influence.
 */
#include "fleet/checks/config/rules.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>

#include "scalars.hpp"

namespace hub::fleet::checks::config::rules {

namespace {

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A to Z only, so bytes above 0x7f match just themselves. Sizes are compared first, which
// keeps b[i] in range.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A label holds 1 to 63 bytes and neither starts nor ends with a hyphen, so "a-b" passes and "-ab"
// does not. With underscores set, "_" may stand at any position, as in "_sip".
bool label_ok(std::string_view label, bool underscores) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        const bool plain = ascii_letter(c) || ascii_digit(c);
        if (underscores) {
            if (!plain && c != '_' && c != '-') {
                return false;
            }
        } else if (!plain && (i == 0 || c != '-')) {
            return false;
        }
    }
    return true;
}

// The token characters of HTTP. Space, colon, CR and LF are not among them, so an accepted name
// cannot end early or start another header line.
bool token_char(char c) {
    static constexpr std::string_view symbols = "!#$%&'*+-.^_|~`";
    return ascii_letter(c) || ascii_digit(c) || symbols.find(c) != std::string_view::npos;
}

}  // namespace

std::string display(const Reason& r) {
    switch (r.kind) {
        case Reason::Between:
            return fmt::format("must be between {} and {}", r.low, r.high);
        case Reason::Empty:
            return "must not be empty";
        case Reason::TooLong:
            return fmt::format("is longer than {} bytes", r.low);
        case Reason::TooMany:
            return fmt::format("has more than {} entries", r.low);
        case Reason::Invalid:
            return "is not valid";
        case Reason::NotWeb:
            return "must use http or https";
        case Reason::HasCredentials:
            return "must not contain a user name or password";
        case Reason::ControlCharacters:
            return "must not contain control characters";
        case Reason::Missing:
            return "needs a value that is missing";
        case Reason::NamesDestination:
            return "must not name the destination; the URL sets it";
        case Reason::OtherVersion:
            return "belongs to the other SNMP version";
        case Reason::NotAscii:
            return "must be ASCII: write an internationalised domain in its xn-- form";
        case Reason::NotDomain:
            return "must be a domain name such as example.net, with no scheme, path or port";
        case Reason::TooShort:
            return fmt::format("is shorter than {} characters", r.low);
    }
    return "is not valid";
}

Verdict dns_name(std::string_view field, std::string_view text, bool underscores) {
    // The final dot goes before the length test, so 253 bytes plus that dot pass. A lone "."
    // becomes empty and is refused as Empty, while "a.." keeps one dot, whose empty last label is
    // Invalid.
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return refuse(Reason::Empty, field);
    }
    if (text.size() > 253) {
        return refuse(Reason::too_long(253), field);
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!label_ok(label, underscores)) {
            return refuse(Reason::Invalid, field);
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        start = dot + 1;
    }
}

Verdict host(std::string_view field, std::string_view text) {
    std::string_view bare = text;
    while (!bare.empty() && bare.front() == '[') {
        bare.remove_prefix(1);
    }
    while (!bare.empty() && bare.back() == ']') {
        bare.remove_suffix(1);
    }
    if (scalars::parse_ip(bare)) {
        return {};
    }
    // The original text goes on, brackets included, so "[example.net]" fails in label_ok: brackets
    // are accepted around an address alone.
    return dns_name(field, text, false);
}

Verdict registered_domain(std::string_view field, std::string_view text) {
    if (text.empty()) {
        return refuse(Reason::Empty, field);
    }
    // Runs before dns_name, which would call the same bytes Invalid; this way the answer can point
    // to the xn-- form.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7f) {
            return refuse(Reason::NotAscii, field);
        }
    }
    if (auto v = dns_name(field, text, false); !v) {
        if (v.error().reason.kind == Reason::Invalid) {
            return refuse(Reason::NotDomain, field);
        }
        return v;
    }
    const std::size_t dot = text.rfind('.');
    // dns_name tolerates a final dot, this rule does not: "example.net." stops here, as does a
    // single label such as "localhost".
    if (dot == std::string_view::npos || dot + 1 == text.size()) {
        return refuse(Reason::NotDomain, field);
    }
    const std::string_view last = text.substr(dot + 1);
    if (last.size() >= 4 && equals_ignoring_case(last.substr(0, 4), "xn--")) {
        return {};
    }
    for (const char c : last) {
        if (!ascii_letter(c)) {
            return refuse(Reason::NotDomain, field);
        }
    }
    return {};
}

Verdict header_name(std::string_view field, std::string_view name) {
    if (name.empty()) {
        return refuse(Reason::Empty, field);
    }
    if (name.size() > 128) {
        return refuse(Reason::too_long(128), field);
    }
    for (const char c : name) {
        if (!token_char(c)) {
            return refuse(Reason::Invalid, field);
        }
    }
    static constexpr std::array<std::string_view, 5> destination = {
        "host", "x-host", "forwarded", "x-forwarded-host", "x-forwarded-server"};
    for (const auto d : destination) {
        if (equals_ignoring_case(name, d)) {
            return refuse(Reason::NamesDestination, field);
        }
    }
    return {};
}

bool is_secret_header(std::string_view name) {
    return equals_ignoring_case(name, "authorization") || equals_ignoring_case(name, "cookie") ||
           equals_ignoring_case(name, "proxy-authorization");
}

bool has_control_characters(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // The unsigned copy matters: where char is signed, a byte such as 0xc3 would be negative
        // and pass for a control character.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool is_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past one sequence and sets c negative if it is ill-formed. Empty input
        // never enters the loop and counts as UTF-8.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace hub::fleet::checks::config::rules
