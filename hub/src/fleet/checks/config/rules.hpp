#pragma once

// The reasons a check configuration is refused, each with its fixed sentence,
// and the name rules that several check types share. A rule stops at its
// first problem and reports it as one reason at one field; it allocates
// nothing, and the field is a fixed text of the rule, never taken from input.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hub::fleet::checks::config::rules {

struct Reason {
    enum Kind : std::uint8_t {
        Between,
        Empty,
        TooLong,
        TooMany,
        Invalid,
        NotWeb,
        HasCredentials,
        ControlCharacters,
        Missing,
        NamesDestination,
        OtherVersion,
        NotAscii,
        NotDomain,
        TooShort,
    };

    Kind kind = Invalid;
    // Between: low and high; TooLong, TooMany, TooShort: the count in low.
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    constexpr Reason(Kind k) : kind(k) {}
    constexpr Reason(Kind k, std::uint64_t l, std::uint64_t h = 0) : kind(k), low(l), high(h) {}

    static constexpr Reason between(std::uint32_t l, std::uint32_t h) { return {Between, l, h}; }
    static constexpr Reason too_long(std::size_t n) { return {TooLong, n}; }
    static constexpr Reason too_many(std::size_t n) { return {TooMany, n}; }
    static constexpr Reason too_short(std::size_t n) { return {TooShort, n}; }

    friend bool operator==(const Reason&, const Reason&) = default;
};

// The sentence without a leading capital or a final full stop, so that it
// reads after "This value ": "must be between 100 and 60000".
std::string display(const Reason& reason);

struct Problem {
    Reason reason;
    std::string_view field;  // the key of the field in the stored document

    friend bool operator==(const Problem&, const Problem&) = default;
};

// Valid, or the first problem.
using Verdict = std::expected<void, Problem>;

inline std::unexpected<Problem> refuse(Reason reason, std::string_view field) {
    return std::unexpected(Problem{reason, field});
}

// A DNS name, one final dot allowed; underscores only where a record name
// may hold them.
Verdict dns_name(std::string_view field, std::string_view text, bool underscores);

// An IP address (brackets around it allowed) or a DNS name without
// underscores.
Verdict host(std::string_view field, std::string_view text);

// A registered domain of two or more ASCII labels whose last label is letters
// only or an xn-- label.
Verdict registered_domain(std::string_view field, std::string_view text);

// An HTTP header name a check may send: a token that does not name the
// destination, which the URL alone sets.
Verdict header_name(std::string_view field, std::string_view name);

// Whether the header's value is a secret: authorization, cookie and
// proxy-authorization, ASCII case ignored, nothing trimmed.
bool is_secret_header(std::string_view name);

// Whether a header value holds a byte that no HTTP client sends: one below
// 0x20 other than tab, or DEL.
bool has_control_characters(std::string_view value);

// Whether the bytes are UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace hub::fleet::checks::config::rules
