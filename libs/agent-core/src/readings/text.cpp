/*
 * Provides the text handling the parsers share: command output is split into lines, lines into
 * fields, and fields are read as numbers or checked as labels. One UTF-8 decoder serves the
 * validity check, the lossy conversion, the splitting and the trimming, so they agree on where a
 * character ends. Lines, fields, trimmed texts and labels are views into the caller's buffer,
 * which must outlive them. Number parsing takes the whole text or nothing, so callers trim first.
 */
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "agent_core/readings/readings.hpp"

namespace agent_core::readings {

namespace text {

namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0 when
// the bytes there are no valid sequence; `valid` counts the bytes of the
// longest valid beginning, for the replacement of an invalid one.
struct Decoded {
    std::size_t length = 0;
    char32_t code = 0;
    std::size_t valid = 0;
};

// Requires at to be inside s, as the first byte is read unchecked.
Decoded decode_at(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) {
        return {1, b0, 1};
    }
    std::size_t need = 0;
    char32_t code = 0;
    // These bounds apply to the second byte alone. They are narrowed after E0 and F0 to refuse
    // overlong forms, after ED to refuse surrogates, and after F4 to refuse code points above
    // U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        // A stray continuation byte, C0, C1 or anything above F4 can begin no sequence, so not
        // even one byte counts as valid.
        return {0, 0, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (at + k >= s.size()) {
            // The k bytes before the end were a valid beginning. E2 82 at the end of the text
            // gives 2, and decode_lossy replaces both with a single mark.
            return {0, 0, k};
        }
        const auto b = static_cast<unsigned char>(s[at + k]);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return {0, 0, k};
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 * 64 + 41 gives 233,
        // which is U+00E9.
        code = (code << 6) | (b & 0x3F);
    }
    return {need + 1, code, need + 1};
}

}  // namespace

// Covers Unicode white space, no-break spaces included, and not just the ASCII kind.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;  // most command output is ASCII
            continue;
        }
        const auto d = decode_at(bytes, i);
        if (d.length == 0) {
            return false;
        }
        i += d.length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_at(bytes, i);
        if (d.length == 0) {
            out += "\xEF\xBF\xBD";
            // Advances at least one byte; with 0 the loop would never end.
            i += d.valid == 0 ? 1 : d.valid;
            continue;
        }
        out.append(bytes.substr(i, d.length));
        i += d.length;
    }
    return out;
}

// Splits on runs of white space, so no field is empty. start is npos while no field is open.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    out.reserve(20);  // the widest lines read (/proc/diskstats) in one allocation
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x80) {
            // ASCII, the common case: white space is tab to carriage return
            // and space.
            const bool space = b == ' ' || (b >= 0x09 && b <= 0x0D);
            if (space && start != std::string_view::npos) {
                out.push_back(line.substr(start, i - start));
                start = std::string_view::npos;
            } else if (!space && start == std::string_view::npos) {
                start = i;
            }
            ++i;
            continue;
        }
        auto d = decode_at(line, i);
        if (d.length == 0) {
            d = {1, 0, 1};  // lines handed in are UTF-8; a stray byte counts as text
        }
        if (is_space(d.code) && d.code != 0) {
            if (start != std::string_view::npos) {
                out.push_back(line.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        // Steps over the whole character, so its continuation bytes are not looked at as
        // characters of their own.
        i += d.length;
    }
    // Closes a field that runs to the end of the line with no white space after it.
    if (start != std::string_view::npos) {
        out.push_back(line.substr(start));
    }
    return out;
}

// Walks forward over the whole text, since characters are decoded from their first byte, and notes
// where the last non-space one ends. "  1.5" with a newline gives first 2 and last 5, so "1.5".
// Text of white space alone gives an empty view.
std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = 0;  // one past the last character that is not space
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (d.length == 0) {
            d = {1, 0, 1};
        }
        if (!(is_space(d.code) && d.code != 0)) {
            if (!seen) {
                first = i;
                seen = true;
            }
            last = i + d.length;
        }
        i += d.length;
    }
    return seen ? text.substr(first, last - first) : std::string_view{};
}

// Accepts one leading '+' and then digits alone; white space, '-' or an empty rest gives nothing.
std::optional<std::uint64_t> unsigned_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying. After 1844674407370955161 a digit 5 still fits and gives the
        // maximum, while a digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace text

// Returns the terminated lines, each with its newline. Text after the last newline is left out, as
// it may be cut short: "a", "b" and an unterminated "c" give two lines.
std::vector<std::optional<std::string_view>> positional_lines(std::string_view output) {
    std::vector<std::optional<std::string_view>> lines;
    const auto last = output.rfind('\n');
    if (last == std::string_view::npos) {
        return lines;
    }
    std::string_view rest = output.substr(0, last + 1);
    lines.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end + 1);
        rest.remove_prefix(end + 1);
        if (text::is_utf8(line)) {
            lines.emplace_back(line);
        } else {
            // The empty slot keeps the later lines at their positions, on which callers such as
            // sysctl depend.
            lines.emplace_back(std::nullopt);
        }
    }
    return lines;
}

// Returns the text unchanged or nothing; it never shortens or repairs. The limit of 128 counts
// bytes, not characters.
std::optional<std::string_view> label(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            return std::nullopt;
        }
        // U+0080 to U+009F, and U+FFFD, in their UTF-8 forms.
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C2 followed by A0 or above, such as a no-break space, is printable and passes.
            return std::nullopt;
        }
        if (b == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBD") {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<double> number(std::string_view text) {
    // The decimal form: a sign, digits with an optional point and fraction
    // (at least one digit in all), an optional exponent.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The digits are parsed from here, past any sign, because std::from_chars does not accept a
    // leading '+'.
    const std::size_t body = i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    // "5." and ".5" pass, while "." and an empty text have no digit and are refused.
    if (digits == 0) {
        return std::nullopt;
    }
    // Records a negative exponent. std::from_chars reports too large and too small with the same
    // error, and this separates them: 1e-400 becomes 0, 1e400 is refused.
    bool tiny = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            tiny = text[i] == '-';
            ++i;
        }
        std::size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++exponent;
        }
        if (exponent == 0) {
            return std::nullopt;
        }
    }
    if (i != text.size() || negative) {
        // Any negative value, negative zero included, has its sign bit set.
        return std::nullopt;
    }
    double value = 0;
#if defined(__cpp_lib_to_chars)
    const auto [end, ec] = std::from_chars(text.data() + body, text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Below the smallest double it rounds to zero; above the largest it
        // is not finite.
        if (!tiny) {
            return std::nullopt;
        }
        value = 0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
#else
    // libc++ 16 (the fuzz targets' library) reads no doubles with from_chars:
    // strtod in the C locale instead, on a text already checked above.
    (void)tiny;
    // Created once and kept for the life of the process. A fixed locale matters because strtod
    // follows the current one, where the decimal point may be a comma.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod needs a terminated string, which a view does not promise.
    const std::string copy(text.substr(body));
    value = strtod_l(copy.c_str(), nullptr, c_locale);
#endif
    // strtod returns infinity on overflow, so this is where 1e400 is refused on that path.
    if (!std::isfinite(value) || std::signbit(value)) {
        return std::nullopt;
    }
    return value;
}

// Takes the first three fields and ignores the rest. One bad number drops all three, so a partly
// filled load is never returned.
std::optional<Load> load(std::span<const std::string_view> fields) {
    if (fields.size() < 3) {
        return std::nullopt;
    }
    Load out{};
    for (std::size_t k = 0; k < 3; ++k) {
        auto v = number(fields[k]);
        if (!v) {
            return std::nullopt;
        }
        out[k] = *v;
    }
    return out;
}

}  // namespace agent_core::readings
