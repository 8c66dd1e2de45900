// Cleaning, marking and cutting text from outside.

#include "mcp/untrusted.hpp"

#include <fmt/format.h>

#include <algorithm>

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
    return is_invisible(c) || (c >= 0x7f && encoding::text::is_hidden(c));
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

std::string marked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next(text, i);
        if (is_unseen(c)) {
            out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
        } else if (c == 0xfffd && i - start == 1) {
            append_code_point(out, c);
        } else {
            out.append(text.substr(start, i - start));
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
