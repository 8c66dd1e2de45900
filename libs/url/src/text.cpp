#include "text.hpp"

namespace url::detail {
namespace {

// Length and value of the UTF-8 sequence at s[i]; length 0 when broken.
std::pair<std::size_t, char32_t> sequence_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) {
        return {1, b};
    }
    const std::size_t len = b >= 0xc2 && b <= 0xdf   ? 2
                            : b >= 0xe0 && b <= 0xef ? 3
                            : b >= 0xf0 && b <= 0xf4 ? 4
                                                     : 0;
    if (len == 0 || s.size() - i < len) {
        return {0, 0};
    }
    char32_t c = b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return {0, 0};
        }
        c = (c << 6) | (byte(i + k) & 0x3f);
    }
    const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return {0, 0};
    }
    return {len, c};
}

bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7e) {
        return true;
    }
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::SpecialQuery:
            if (b == '\'') {
                return true;
            }
            [[fallthrough]];
        case EncodeSet::Query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::Userinfo:
            if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
                b == ']' || b == '^' || b == '|') {
                return true;
            }
            [[fallthrough]];
        case EncodeSet::Path:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' ||
                   b == '`' || b == '{' || b == '}';
    }
    return true;
}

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

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [len, c] = sequence_at(text, i);
        if (len == 0) {
            return std::nullopt;
        }
        out += c;
        i += len;
    }
    return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto [len, c] = sequence_at(bytes, i);
        if (len == 0) {
            out += U'\xfffd';
            ++i;
        } else {
            out += c;
            i += len;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set)) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xf];
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace url::detail
