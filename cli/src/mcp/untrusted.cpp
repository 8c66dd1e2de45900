// Cleaning and cutting text from outside.

#include "mcp/untrusted.hpp"

#include <fmt/format.h>

namespace cli::mcp {
namespace {

// Decodes one UTF-8 sequence at text[i], advancing i; U+FFFD for a broken one.
char32_t next(std::string_view text, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xc2 && c <= 0xdf ? 2
                      : c >= 0xe0 && c <= 0xef ? 3
                      : c >= 0xf0 && c <= 0xf4 ? 4
                                               : 0;
    if (len == 0 || text.size() - i < len) {
        ++i;
        return 0xfffd;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
        ++i;
        return 0xfffd;
    }
    i += len;
    return cp;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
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

bool is_space(char32_t c) {
    return c == 0x09 || c == 0x0a || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x20 ||
           c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that ends at text[end - 1], and its length.
std::pair<char32_t, std::size_t> last_of(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 &&
           end - start < 4) {
        --start;
    }
    std::string_view piece = text.substr(start, end - start);
    char32_t cp = 0;
    const auto c0 = static_cast<unsigned char>(piece[0]);
    std::size_t len = c0 < 0x80 ? 1 : c0 >= 0xf0 ? 4 : c0 >= 0xe0 ? 3 : 2;
    if (len != piece.size()) {
        return {0xfffd, 1};
    }
    cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1f) : len == 3 ? (c0 & 0x0f) : (c0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3f);
    }
    return {cp, len};
}

std::pair<char32_t, std::size_t> first_of(std::string_view text, std::size_t at) {
    const auto c0 = static_cast<unsigned char>(text[at]);
    std::size_t len = c0 < 0x80 ? 1 : c0 >= 0xf0 ? 4 : c0 >= 0xe0 ? 3 : c0 >= 0xc0 ? 2 : 1;
    if (text.size() - at < len) {
        return {0xfffd, 1};
    }
    char32_t cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1f) : len == 3 ? (c0 & 0x0f) : (c0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
    }
    return {cp, len};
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
            append(out, c);
        }
    }
    return out;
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
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = first_of(text, begin);
        if (!is_space(cp)) {
            break;
        }
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        auto [cp, len] = last_of(text, end);
        if (!is_space(cp)) {
            break;
        }
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::string untrusted(std::string_view text) {
    return cut(clean(text), 100);
}

}  // namespace cli::mcp
