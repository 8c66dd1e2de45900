#include "fleet/notifications/encode/text.hpp"

#include <text.hpp>  // the hub's stored-text clean-up, not this folder's

namespace hub::fleet::notifications::encode::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point at `i`, moving past it; a malformed sequence is one byte
// read as U+FFFD, as the stored texts' own clean-up reads it.
char32_t next(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void append(std::string& out, char32_t cp) {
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

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string single_line(std::string_view text) {
    std::u32string kept;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next(text, i);
        if (is_control(c)) {
            kept.push_back(U' ');
        } else if (!hub::text::is_hidden(c)) {
            kept.push_back(c);
        }
    }
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && is_white_space(kept[first])) {
        ++first;
    }
    while (last > first && is_white_space(kept[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(last - first);
    for (std::size_t k = first; k < last; ++k) {
        append(out, kept[k]);
    }
    return out;
}

std::string plain_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\r') {
            // CR LF and a lone CR both end one line.
            i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            out.push_back('\n');
            continue;
        }
        const char32_t c = next(text, i);
        if (c == U'\t' || c == U'\n') {
            out.push_back(static_cast<char>(c));
        } else if (!hub::text::is_hidden(c)) {
            append(out, c);
        }
    }
    return out;
}

}  // namespace hub::fleet::notifications::encode::text
