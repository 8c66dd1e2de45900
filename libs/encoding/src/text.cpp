/*
 * Decodes UTF-8 one code point at a time and builds text checks and clean-up on that. The callers
 * loop over next_code_point, which moves their shared index forward on success and on failure
 * alike, so the loops end on malformed input too. is_hidden then decides which valid characters
 * clean drops and is_plain refuses, while is_utf8 looks at the encoding alone.
 */
#include "encoding/text.hpp"

#include <cstdint>
#include <cstring>

namespace encoding::text {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Both ends are inclusive. The first range holds tab and line feed, so clean drops line breaks as
// well; U+00A0, just past the second, is kept.
constexpr Range kHidden[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F},
};

}  // namespace

bool is_hidden(char32_t c) {
    for (const auto& r : kHidden) {
        if (c >= r.first && c <= r.last) {
            return true;
        }
    }
    return false;
}

// Needs i < s.size(). On failure i moves by one byte only, so a valid character right after a
// broken sequence is still read.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; anything below it is an overlong form.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80; ED A0 80 gives the surrogate D800; four bytes
    // can reach 0x1FFFFF. All three are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// Writes any value it is given without a check, so the caller must pass a valid code point.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The limit counts kept code points, not bytes, so a character is never cut in half and the result
// may be longer than `limit` bytes.
std::string clean(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < limit) {
        std::size_t start = i;
        const auto cp = next_code_point(text, i);
        if (!cp) {
            // One mark for each failed step: a text ending in E2 82 gets two.
            append_code_point(out, 0xFFFD);
        } else if (is_hidden(*cp)) {
            // Skips the count, so hidden characters use up none of the limit.
            continue;
        } else {
            out.append(text.substr(start, i - start));
        }
        ++count;
    }
    return out;
}

bool is_plain(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto cp = next_code_point(text, i);
        if (!cp || is_hidden(*cp)) {
            return false;
        }
    }
    return true;
}

// Overlaps with is_hidden: tab and U+2028 satisfy both, a plain space only this one.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order.
            // The code below then steps singly up to that byte.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // The index may already be at the end after the word loop, where next_code_point must not
        // be called.
        if (i < text.size() && !next_code_point(text, i)) {
            return false;
        }
    }
    return true;
}

// Gives 0 to 15, or -1 for any other character, so test the sign before shifting the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace encoding::text
