// The host parser: IPv6 in brackets, opaque hosts of other schemes, and for
// web schemes percent-decoding, international names through UTS #46 and the
// IPv4 number forms ("0x7f.1", "127.1", "0300.0250.0.1").

#include <unicode/uidna.h>

#include <cstdint>
#include <vector>

#include "text.hpp"
#include "url/url.hpp"

namespace url {
namespace {

using detail::is_ascii_digit;

// Opaque hosts are tested against this set alone, so a '%' passes there; domains go through the
// wider forbidden_domain.
bool forbidden_host(char32_t c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Runs on the ASCII form, after percent-decoding and mapping, so a '%' met here is a literal one,
// as from "%25", and not the start of an escape.
bool forbidden_domain(char32_t c) {
    return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, octal after a leading 0, hex after 0x. Values far
// beyond 32 bits are held at a cap; they fail the range test either way.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // Tested before the prefix is cut: the empty part in "1..2" is no number, while a bare "0x"
    // leaves no digits for the loop and counts as 0.
    if (part.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // Hex has to be tried before octal because "0x7f" also begins with 0. The size tests keep a
    // lone "0" decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (radix == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // "08" gets this far as octal and fails here, so the whole part is no number rather than a
        // decimal 8.
        if (digit >= radix) {
            return std::nullopt;
        }
        // Capping after each digit keeps the next step at 2^40 * 16 + 15 or less, so a long run of
        // digits cannot wrap round 64 bits into a small, valid value.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Gives one part more than there are dots, so the result is never empty and back() is valid on it:
// "1.2." gives "1", "2" and "". The parts are views into text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides between IPv4 address and domain by the last part alone, after dropping one trailing dot.
// "foo.0x1f" is therefore sent to parse_ipv4 and refused there, not kept as a name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return ipv4_number(last).has_value();
}

// The last number fills all the bytes the earlier ones leave over. "127.1" has the numbers 127 and
// 1, which give (127 << 24) + 1, that is 127.0.0.1.
Result<Host> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::unexpected(Error{ErrorKind::InvalidIpv4});
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) {
            return std::unexpected(Error{ErrorKind::InvalidIpv4});
        }
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::unexpected(Error{ErrorKind::InvalidIpv4});
        }
    }
    // With k numbers the last may use 5 - k bytes: below 2^32 when it stands alone, below 2^24 in
    // "127.1", below 256 as the fourth. This bound and the 255 limit above keep the sum within 32
    // bits.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::unexpected(Error{ErrorKind::InvalidIpv4});
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    Host host{HostKind::Ipv4};
    host.ipv4 = static_cast<std::uint32_t>(address);
    return host;
}

int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    c = detail::ascii_lower(c);
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    return -1;
}

// Takes the text between the brackets. piece is the next slot to fill, and compress is the slot
// just after the zero that "::" stands for; the pieces written after it are moved to the end once
// the text is used up.
Result<Host> parse_ipv6(std::u32string_view in) {
    const auto fail = std::unexpected(Error{ErrorKind::InvalidIpv6});
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives U+0000, so looking ahead needs no bounds check; where a real
    // character is required, the code also compares p with end.
    auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : U'\0'; };
    const std::size_t end = in.size();
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return fail;
        }
        p += 2;
        // Skipping a slot makes "::" stand for at least one zero piece; the skipped slot keeps its
        // initial 0.
        compress = ++piece;
    }
    while (p < end) {
        // Guards the writes to address[piece] below, and refuses a ninth piece.
        if (piece == 8) {
            return fail;
        }
        if (at(p) == ':') {
            // A second "::" would leave open how many zeros each of them stands for.
            if (compress) {
                return fail;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < end && hex_digit(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
            ++p;
            ++length;
        }
        // A dot shows that the digits just read as hex were the first decimal number of an
        // embedded IPv4 address, so p goes back and they are read again.
        if (p < end && at(p) == '.') {
            if (length == 0) {
                return fail;
            }
            p -= length;
            // The four numbers fill two pieces, so at most six may come before them.
            if (piece > 6) {
                return fail;
            }
            std::size_t numbers_seen = 0;
            while (p < end) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (p >= end || !is_ascii_digit(at(p))) {
                    return fail;
                }
                while (p < end && is_ascii_digit(at(p))) {
                    const unsigned number = at(p) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return fail;
                    }
                    ++p;
                }
                // Two numbers share one piece: 1 and 2 give 0x0102. That is why piece moves on
                // only after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return fail;
            }
            break;
        }
        if (p < end && at(p) == ':') {
            ++p;
            // A single ':' must have something after it, so "1:" fails, while in "1::" the second
            // colon is left for the next round.
            if (p >= end) {
                return fail;
            }
        } else if (p < end) {
            return fail;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces after "::" to the back, last one first. For "1::2" the slots hold 1, 0, 2
    // with compress 2 and piece 3, so one swap takes the 2 from slot 2 to slot 7 and leaves zeros
    // between.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    Host host{HostKind::Ipv6};
    host.ipv6 = address;
    return host;
}

// UTS #46 as browsers run it: non-transitional, CheckBidi and CheckJoiners,
// no STD3 rules; hyphen places, empty labels and DNS lengths are not errors.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // Opened once, on the first call, and kept for the life of the process. If opening fails the
    // pointer stays null and each later call returns nothing.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    }();
    if (!idna) {
        return std::nullopt;
    }
    constexpr std::uint32_t ignored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    while (true) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs, so the buffer grows to that size and the
        // call is repeated with a fresh status and info.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        // ICU reports bad labels in info.errors while status still says success, so both have to
        // be checked.
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

}  // namespace

// Checks run in a fixed order: brackets mean IPv6 for either kind of scheme, then opaque hosts
// leave, and only web hosts are decoded, mapped and tried as IPv4.
Result<Host> parse_host(std::string_view text, bool not_special) {
    auto points = detail::decode_utf8(text);
    if (!points) {
        return std::unexpected(Error{ErrorKind::InvalidUtf8});
    }
    const std::u32string& in = *points;
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']' || in.size() < 2) {
            return std::unexpected(Error{ErrorKind::InvalidIpv6});
        }
        return parse_ipv6(std::u32string_view(in).substr(1, in.size() - 2));
    }
    if (not_special) {
        std::string out;
        for (char32_t c : in) {
            if (forbidden_host(c)) {
                return std::unexpected(Error{ErrorKind::ForbiddenHost});
            }
            detail::percent_encode(out, c, detail::EncodeSet::C0Control);
        }
        return Host{in.empty() ? HostKind::Empty : HostKind::Opaque, out};
    }
    if (in.empty()) {
        return std::unexpected(Error{ErrorKind::MissingHost});
    }
    // Decoding comes before the checks, so "a%2Fb" is seen as "a/b" and refused. The decoded bytes
    // need not be UTF-8 even though text was, hence the lossy step.
    const std::string domain =
        detail::to_utf8(detail::decode_utf8_lossy(detail::percent_decode(text)));
    auto ascii = domain_to_ascii(domain);
    // Mapping can remove characters, so a host that was not empty, such as a lone soft hyphen, may
    // come out empty.
    if (!ascii || ascii->empty()) {
        return std::unexpected(Error{ErrorKind::InvalidDomain});
    }
    // Has to follow the mapping, which can turn other characters into forbidden ASCII ones, such
    // as a full-width '%' into '%'.
    for (char c : *ascii) {
        if (forbidden_domain(static_cast<unsigned char>(c))) {
            return std::unexpected(Error{ErrorKind::ForbiddenHost});
        }
    }
    if (ends_in_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

std::string serialize(const Host& host) {
    switch (host.kind) {
        case HostKind::Domain:
        case HostKind::Opaque:
            return host.name;
        case HostKind::Empty:
            return "";
        case HostKind::Ipv4:
            return std::to_string(host.ipv4 >> 24) + "." +
                   std::to_string((host.ipv4 >> 16) & 0xff) + "." +
                   std::to_string((host.ipv4 >> 8) & 0xff) + "." + std::to_string(host.ipv4 & 0xff);
        case HostKind::Ipv6:
            break;
    }
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best_start = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (host.ipv6[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && host.ipv6[j] == 0) {
            ++j;
        }
        // best_len starts at 1, so a lone zero is written as "0", and the strict comparison keeps
        // the first of two equal runs. best_start stays 8, which no index matches, when there is
        // no such run.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && host.ipv6[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (i == best_start) {
            // An earlier piece has already written its own ':', so one more completes the "::"; at
            // index 0 both are needed. 1:0:0:0:0:0:0:2 comes out as "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = host.ipv6[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xf;
            // Drops leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
            if (d != 0 || started || shift == 0) {
                out += hex[d];
                started = true;
            }
        }
        if (i != 7) {
            out += ':';
        }
    }
    return out + "]";
}

}  // namespace url
