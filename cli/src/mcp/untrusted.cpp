// Cleaning, marking and cutting text from outside.

#include "mcp/untrusted.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "mcp/detail/variation_sequences.hpp"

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
constexpr char32_t mongolian_vowel_separator = 0x180e;
constexpr std::uint8_t virama_class = 9;

bool has(char32_t c, UProperty property) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

bool is_letter(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool is_letter_or_mark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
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

// Spaces of other widths than the ordinary one: a person cannot tell them
// from it or from each other, so each could stand for a hidden choice.
bool is_unusual_space(char32_t c) {
    return (c >= 0x2000 && c <= 0x200a) || c == 0x205f;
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

// The number of code points of the longest emoji sequence Unicode
// recommends (a kiss of two people with their skin tones takes 10); 0 when
// ICU cannot tell, so that nothing is taken for one.
std::size_t longest_emoji_sequence() {
    static const std::size_t longest = [] {
        UErrorCode failed = U_ZERO_ERROR;
        USet* const set = uset_openPattern(u"[:RGI_Emoji:]", -1, &failed);
        std::size_t most = 0;
        for (std::int32_t i = 0; U_SUCCESS(failed) && i < uset_getItemCount(set); ++i) {
            UChar32 first = 0;
            UChar32 last = 0;
            std::array<UChar, 64> text{};
            UErrorCode item_failed = U_ZERO_ERROR;
            const std::int32_t length =
                uset_getItem(set, i, &first, &last, text.data(),
                             static_cast<std::int32_t>(text.size()), &item_failed);
            if (U_SUCCESS(item_failed) && length > 0) {
                most = std::max(most, static_cast<std::size_t>(u_countChar32(text.data(), length)));
            }
        }
        uset_close(set);
        return U_SUCCESS(failed) ? most : 0;
    }();
    return longest;
}

bool in_emoji(char32_t c) {
    return has(c, UCHAR_EMOJI) || has(c, UCHAR_EMOJI_COMPONENT) ||
           has(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

// Whether text[from, to) as a whole is an emoji sequence Unicode recommends
// (RGI): a ZWJ, tag, keycap, modifier or presentation sequence, or a flag.
bool is_rgi_emoji(const std::vector<Character>& text, std::size_t from, std::size_t to) {
    std::u16string sequence;
    for (std::size_t i = from; i < to; ++i) {
        const auto c = static_cast<UChar32>(text[i].c);
        if (U_IS_BMP(c)) {
            sequence += static_cast<char16_t>(c);
        } else {
            sequence += static_cast<char16_t>(U16_LEAD(c));
            sequence += static_cast<char16_t>(U16_TRAIL(c));
        }
    }
    return u_stringHasBinaryProperty(sequence.data(), static_cast<std::int32_t>(sequence.size()),
                                     UCHAR_RGI_EMOJI) != 0;
}

// Leaves the joiners, selectors and tags of each recommended emoji sequence
// unmarked, the longest one from the left taken; those of any other
// sequence (two thumbs joined, a flag for no real subdivision) stay marked.
void see_emoji_sequences(std::vector<Character>& text) {
    const std::size_t longest = longest_emoji_sequence();
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        bool hides = false;
        while (end < text.size() && end - i < longest && in_emoji(text[end].c)) {
            hides = hides || text[end].unseen;
            ++end;
        }
        std::size_t found = 0;
        for (std::size_t to = end; hides && found == 0 && to >= i + 2; --to) {
            if (is_rgi_emoji(text, i, to)) {
                found = to;
            }
        }
        if (found == 0) {
            ++i;
            continue;
        }
        for (; i < found; ++i) {
            text[i].unseen = false;
        }
    }
}

// Whether Unicode registers the selector after the character, in its
// standardized or its emoji variation sequences. A digit, '#' and '*' take
// theirs only inside a keycap, which the emoji sequences cover; no
// ideographic variation sequence is registered here, so their selectors
// after an ideograph are marked.
bool takes(char32_t base, char32_t selector) {
    if ((base >= '0' && base <= '9') || base == '#' || base == '*') {
        return false;
    }
    return std::ranges::binary_search(detail::variation_sequences(),
                                      detail::VariationSequence{base, selector});
}

// Dead consonants Unicode also encodes as letters of their own (the Bengali
// khanda ta, the Malayalam chillus), long written as the consonant, the
// virama and a joiner, at the end of a word too.
bool is_dead_consonant_form(char32_t c) {
    constexpr char32_t forms[] = {0x09a4, 0x0d15, 0x0d23, 0x0d28, 0x0d30, 0x0d32, 0x0d33};
    return std::ranges::find(forms, c) != std::end(forms);
}

// Whether the joiner or non-joiner at `i` stands where the contextual rules
// of internationalized domain names let it, before a letter of the same
// script: right after a virama (a conjunct, a half form, an explicit
// virama), or, a non-joiner, between a letter that joins forward and one
// that joins back, marks passed over (Persian and Arabic words). Persian
// also writes one after a letter that never joins forward (کار‌ها), where it
// changes nothing a person sees: left unmarked there, it would carry a bit
// after every such letter, so it stays marked.
bool shapes(const std::vector<Character>& text, std::size_t i) {
    if (i == 0) {
        return false;
    }
    const auto seen_letter = [&](std::size_t k) { return is_letter(text[k].c) && !text[k].unseen; };
    const char32_t before = text[i - 1].c;
    const bool last = i + 1 == text.size();
    if (is_virama(before)) {
        if (!last && seen_letter(i + 1) && script_of(text[i + 1].c) == script_of(before)) {
            return true;
        }
        return text[i].c == zero_width_joiner && i >= 2 && is_dead_consonant_form(text[i - 2].c) &&
               script_of(text[i - 2].c) == script_of(before) &&
               (last || !is_letter_or_mark(text[i + 1].c));
    }
    if (text[i].c != zero_width_non_joiner) {
        return false;
    }
    const auto passed_over = [&](std::size_t k) {
        return joining_type(text[k].c) == U_JT_TRANSPARENT && !text[k].unseen;
    };
    std::size_t left = i - 1;
    while (left > 0 && passed_over(left)) {
        --left;
    }
    std::size_t right = i + 1;
    while (right < text.size() && passed_over(right)) {
        ++right;
    }
    if (right == text.size() || !seen_letter(left) || !seen_letter(right)) {
        return false;
    }
    const char32_t l = text[left].c;
    const char32_t r = text[right].c;
    const int l_type = joining_type(l);
    const int r_type = joining_type(r);
    return (l_type == U_JT_LEFT_JOINING || l_type == U_JT_DUAL_JOINING) &&
           (r_type == U_JT_RIGHT_JOINING || r_type == U_JT_DUAL_JOINING) &&
           script_of(r) == script_of(l);
}

// Whether the joiner at `i` stands in Bengali ra with a phala (ya-phala as
// in র‍্যাব): RA, ZWJ, virama, a consonant, the spelling that keeps ra whole
// where it would otherwise become a reph over the consonant.
bool keeps_ra_whole(const std::vector<Character>& text, std::size_t i) {
    constexpr char32_t bengali_ra = 0x09b0;
    constexpr char32_t bengali_virama = 0x09cd;
    if (text[i].c != zero_width_joiner || i == 0 || i + 2 >= text.size()) {
        return false;
    }
    const char32_t after = text[i + 2].c;
    return text[i - 1].c == bengali_ra && text[i + 1].c == bengali_virama && !text[i + 2].unseen &&
           u_getIntPropertyValue(static_cast<UChar32>(after), UCHAR_INDIC_SYLLABIC_CATEGORY) ==
               U_INSC_CONSONANT &&
           script_of(after) == USCRIPT_BENGALI;
}

bool is_mongolian_letter(char32_t c) {
    return is_letter(c) && script_of(c) == USCRIPT_MONGOLIAN;
}

// The characters of the text, each unseen one that is not part of what a
// person sees flagged.
std::vector<Character> read_marks(std::string_view text) {
    std::vector<Character> out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto c = encoding::text::next_code_point(text, i);
        const bool unseen = c && (is_unseen(*c) || is_unusual_space(*c));
        out.push_back({start, i, c.value_or(0xfffd), !c.has_value(), unseen});
    }
    see_emoji_sequences(out);
    // A run of selectors is marked whole: one may be part of a sequence, two
    // or more carry more than any sequence does.
    for (std::size_t i = 0; i < out.size();) {
        if (!has(out[i].c, UCHAR_VARIATION_SELECTOR)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < out.size() && has(out[end].c, UCHAR_VARIATION_SELECTOR)) {
            ++end;
        }
        if (end - i > 1) {
            for (std::size_t k = i; k < end; ++k) {
                out[k].unseen = true;
            }
        } else if (out[i].unseen && i > 0 && !out[i - 1].unseen && !out[i - 1].broken &&
                   takes(out[i - 1].c, out[i].c)) {
            out[i].unseen = false;
        }
        i = end;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char32_t c = out[i].c;
        if ((c == zero_width_joiner || c == zero_width_non_joiner) && out[i].unseen) {
            out[i].unseen = !shapes(out, i) && !keeps_ra_whole(out, i);
        } else if (c == mongolian_vowel_separator) {
            out[i].unseen = !(i > 0 && i + 1 < out.size() && is_mongolian_letter(out[i - 1].c) &&
                              is_mongolian_letter(out[i + 1].c));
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
