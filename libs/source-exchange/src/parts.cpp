/*
 * Decides whether a text is well-formed UTF-8 of a bounded length in characters, without unwanted
 * control characters. is_bounded walks the text with next_scalar, which decodes one character and
 * moves the shared position past it, so the first bad sequence or character ends the walk.
 */
#include "source_exchange/parts.hpp"

#include <optional>

namespace source_exchange {

namespace {

// The next scalar value of UTF-8 text, or nothing for a malformed sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t extra = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    // 0xC0 and 0xC1 could only begin overlong forms, so they are refused by this range and the
    // later overlong test needs just the longer lengths.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + extra >= text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // The bytes C3 A9 start as 0x03 and become 0x03 << 6 | 0x29, which is 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    at += extra + 1;
    return c;
}

}  // namespace

bool is_bounded(std::string_view text, std::size_t least, std::size_t most, bool line_breaks) {
    // A character takes at most four bytes, so a text over this size has too many characters or is
    // malformed.
    if (text.size() > most * 4) {
        return false;
    }
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto c = next_scalar(text, at);
        if (!c) {
            return false;
        }
        ++count;
        const bool control = *c <= 31 || (*c >= 127 && *c <= 159);
        const bool allowed_break = line_breaks && (*c == 9 || *c == 10 || *c == 13);
        if (control && !allowed_break) {
            return false;
        }
    }
    return count >= least && count <= most;
}

}  // namespace source_exchange
