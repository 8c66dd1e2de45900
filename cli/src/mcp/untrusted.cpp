// Cleaning, marking and cutting text from outside.

#include "mcp/untrusted.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "encoding/text.hpp"

namespace cli::mcp {
namespace {

using encoding::text::append_code_point;
using encoding::text::is_white_space;

// The code point at text[i], advancing i; U+FFFD for a broken sequence,
// which advances i by one byte.
char32_t next(std::string_view text, std::size_t& i) {
    return encoding::text::next_code_point(text, i).value_or(0xfffd);
}

struct Range {
    char32_t first;
    char32_t last;
};

constexpr Range invisible[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},    {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},    {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},    {0x2066, 0x206f},
    {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},    {0xfff9, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},  {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0000, 0xe007f}, {0xf0000, 0x10ffff},
};

constexpr char32_t zero_width_non_joiner = 0x200c;
constexpr char32_t zero_width_joiner = 0x200d;
constexpr char32_t emoji_presentation = 0xfe0f;
constexpr char32_t black_flag = 0x1f3f4;
constexpr char32_t cancel_tag = 0xe007f;
constexpr std::uint8_t virama_class = 9;

bool has(char32_t c, UProperty property) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

bool is_letter(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool is_virama(char32_t c) {
    return u_getCombiningClass(static_cast<UChar32>(c)) == virama_class;
}

UScriptCode script_of(char32_t c) {
    UErrorCode failed = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &failed);
    return U_SUCCESS(failed) ? script : USCRIPT_INVALID_CODE;
}

int joining_type(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
}

// One character of a text: its bytes, its code point (U+FFFD for a broken
// byte) and whether it is marked.
struct Character {
    std::size_t start;
    std::size_t end;
    char32_t c;
    bool broken;
    bool unseen;
};

// Whether a renderer shows the selector as a variant of the character before
// it. Emoji take the text and emoji presentation selectors; unified
// ideographs take the ideographic variation selectors and the first three,
// which pick their compatibility forms; Mongolian letters take the free
// variation selectors. Other standardized sequences (some mathematical
// symbols, Myanmar and Phags-pa letters, CJK punctuation) are rare enough in
// what reaches an assistant that their selector is marked.
bool takes(char32_t base, char32_t selector) {
    if (selector == 0xfe0e || selector == emoji_presentation) {
        return has(base, UCHAR_EMOJI);
    }
    if ((selector >= 0xe0100 && selector <= 0xe01ef) ||
        (selector >= 0xfe00 && selector <= 0xfe02)) {
        return has(base, UCHAR_UNIFIED_IDEOGRAPH);
    }
    if (selector >= 0x180b && selector <= 0x180f) {
        return is_letter(base) && script_of(base) == USCRIPT_MONGOLIAN;
    }
    return false;
}

bool is_region(char first, char second) {
    const char code[] = {first, second, '\0'};
    for (const char* const* c = uloc_getISOCountries(); *c != nullptr; ++c) {
        if (std::strcmp(*c, code) == 0) {
            return true;
        }
    }
    return false;
}

// How many tag characters follow the black flag at `at` as a subdivision
// flag (a region ICU knows, one to three letters or digits, the cancel
// tag), the cancel tag included; 0 when they do not.
std::size_t flag_tags(const std::vector<Character>& text, std::size_t at) {
    std::string spec;
    for (std::size_t i = at + 1; i < text.size() && spec.size() <= 5; ++i) {
        const char32_t c = text[i].c;
        if (c == cancel_tag) {
            const auto upper = [](char l) { return static_cast<char>(l - 'a' + 'A'); };
            const bool fits = spec.size() >= 3 && spec[0] >= 'a' && spec[1] >= 'a' &&
                              is_region(upper(spec[0]), upper(spec[1]));
            return fits ? spec.size() + 1 : 0;
        }
        if ((c >= 0xe0061 && c <= 0xe007a) || (c >= 0xe0030 && c <= 0xe0039)) {
            spec += static_cast<char>(c - 0xe0000);
        } else {
            return 0;
        }
    }
    return 0;
}

// Whether the character at `i` ends an element of an emoji sequence, so
// that a joiner may follow it.
bool ends_emoji(const std::vector<Character>& text, std::size_t i) {
    const char32_t c = text[i].c;
    return has(c, UCHAR_EXTENDED_PICTOGRAPHIC) || has(c, UCHAR_EMOJI_MODIFIER) ||
           (c == emoji_presentation && !text[i].unseen);
}

// Whether the joiner or non-joiner at `i` changes how the letters around it
// are drawn: after a virama (a conjunct or a half form), between a letter
// and a virama of its script, or between two letters of a script that joins
// (one of them joins to the side of the other), its marks passed over.
bool shapes(const std::vector<Character>& text, std::size_t i) {
    if (i == 0 || i + 1 >= text.size()) {
        return false;
    }
    const char32_t before = text[i - 1].c;
    const char32_t after = text[i + 1].c;
    if (is_virama(before)) {
        return true;
    }
    if (is_letter(before) && is_virama(after) && script_of(before) == script_of(after)) {
        return true;
    }
    std::size_t letter = i - 1;
    while (letter > 0 && joining_type(text[letter].c) == U_JT_TRANSPARENT) {
        --letter;
    }
    const char32_t left = text[letter].c;
    if (!is_letter(left) || !is_letter(after) || script_of(left) != script_of(after)) {
        return false;
    }
    const int l = joining_type(left);
    const int r = joining_type(after);
    return l == U_JT_DUAL_JOINING || l == U_JT_LEFT_JOINING || l == U_JT_JOIN_CAUSING ||
           r == U_JT_DUAL_JOINING || r == U_JT_RIGHT_JOINING || r == U_JT_JOIN_CAUSING;
}

// The characters of the text, each unseen one that is not part of what a
// person sees flagged.
std::vector<Character> read_marks(std::string_view text) {
    std::vector<Character> out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto c = encoding::text::next_code_point(text, i);
        out.push_back({start, i, c.value_or(0xfffd), !c.has_value(), c && is_unseen(*c)});
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].c == black_flag) {
            const std::size_t tags = flag_tags(out, i);
            for (std::size_t k = 1; k <= tags; ++k) {
                out[i + k].unseen = false;
            }
            i += tags;
        }
    }
    // A run of selectors stands whole: one that the character before takes
    // is seen, two or more carry more than any sequence does.
    for (std::size_t i = 0; i < out.size();) {
        if (!has(out[i].c, UCHAR_VARIATION_SELECTOR)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < out.size() && has(out[end].c, UCHAR_VARIATION_SELECTOR)) {
            ++end;
        }
        if (end - i == 1 && i > 0 && !out[i - 1].unseen && takes(out[i - 1].c, out[i].c)) {
            out[i].unseen = false;
        }
        i = end;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char32_t c = out[i].c;
        if (c == zero_width_joiner) {
            const bool in_emoji = i > 0 && i + 1 < out.size() && ends_emoji(out, i - 1) &&
                                  has(out[i + 1].c, UCHAR_EXTENDED_PICTOGRAPHIC);
            out[i].unseen = !(in_emoji || shapes(out, i));
        } else if (c == zero_width_non_joiner) {
            out[i].unseen = !shapes(out, i);
        }
    }
    return out;
}

void append_marked(std::string& out, std::string_view text, const Character& c) {
    if (c.unseen) {
        out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c.c));
    } else if (c.broken) {
        append_code_point(out, 0xfffd);
    } else {
        out.append(text.substr(c.start, c.end - c.start));
    }
}

}  // namespace

bool is_invisible(char32_t c) {
    if ((c & 0xfffe) == 0xfffe) {
        return true;
    }
    for (const Range& r : invisible) {
        if (c >= r.first && c <= r.last) {
            return true;
        }
    }
    return false;
}

bool is_unseen(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    const std::int8_t category = u_charType(u);
    if (category == U_CONTROL_CHAR) {
        return c != '\t' && c != '\n' && c != '\r';
    }
    return has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || has(c, UCHAR_NONCHARACTER_CODE_POINT) ||
           category == U_FORMAT_CHAR || category == U_PRIVATE_USE_CHAR ||
           category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR ||
           // A braille cell with no dots: blank, yet not white space.
           c == 0x2800;
}

std::string marked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const Character& c : read_marks(text)) {
        append_marked(out, text, c);
    }
    return out;
}

std::string shown(std::string_view text, std::size_t limit) {
    std::vector<Character> read = read_marks(text);
    std::string out;
    for (std::size_t i = 0; i < read.size() && i < limit; ++i) {
        Character& c = read[i];
        c.unseen = c.unseen || c.c == '\t' || c.c == '\n' || c.c == '\r';
        append_marked(out, text, c);
    }
    if (read.size() > limit) {
        out += fmt::format("\xe2\x80\xa6[cut: {} more characters]", read.size() - limit);
    }
    return out;
}

std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next(text, i);
        if (is_invisible(c)) {
            continue;
        }
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
            out += ' ';
        } else {
            append_code_point(out, c);
        }
    }
    return out;
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        next(text, i);
    }
    return count;
}

std::string cut(std::string text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size();) {
        if (count == limit) {
            end = i;
        }
        next(text, i);
        ++count;
    }
    if (count <= limit) {
        return text;
    }
    text.resize(end);
    text += fmt::format("\xe2\x80\xa6[cut: {} more characters]", count - limit);
    return text;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!is_white_space(next(text, i))) {
            begin = std::min(begin, at);
            end = i;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string untrusted(std::string_view text) {
    return cut(clean(text), 100);
}

}  // namespace cli::mcp
