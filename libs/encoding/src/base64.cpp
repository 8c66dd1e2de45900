#include "encoding/base64.hpp"

#include <array>
#include <cstdint>

namespace encoding::base64 {

namespace {

// A character's value in the alphabet; `invalid` for any other, `space`
// for the white space a text broken into lines may hold.
constexpr std::int8_t invalid = -1;
constexpr std::int8_t space = -2;

constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(invalid);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    for (const char c : std::string_view(" \t\n\f\r")) {
        t[static_cast<unsigned char>(c)] = space;
    }
    return t;
}();

// The last group, which may end in one or two "=" and then has no spare
// bits, written at `to`; false when it is not such a group.
bool last_group(const unsigned char* group, char*& to) {
    std::size_t pads = 0;
    if (group[3] == '=') {
        pads = group[2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
        int v = 0;
        if (j < 4 - pads) {
            v = table[group[j]];
            if (v < 0) {
                return false;
            }
        }
        n = n << 6 | static_cast<std::uint32_t>(v);
    }
    if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0)) {
        return false;
    }
    *to++ = static_cast<char>(n >> 16);
    if (pads < 2) {
        *to++ = static_cast<char>((n >> 8) & 0xFF);
    }
    if (pads < 1) {
        *to++ = static_cast<char>(n & 0xFF);
    }
    return true;
}

// Four characters of the alphabet as three bytes at `to`; false when one
// is not of the alphabet. Inlined into the loops that read the bulk.
[[gnu::always_inline]] inline bool whole_group(const unsigned char* group, char* to) {
    const int a = table[group[0]];
    const int b = table[group[1]];
    const int c = table[group[2]];
    const int d = table[group[3]];
    if ((a | b | c | d) < 0) {
        return false;
    }
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    to[0] = static_cast<char>(n >> 16);
    to[1] = static_cast<char>((n >> 8) & 0xFF);
    to[2] = static_cast<char>(n & 0xFF);
    return true;
}

}  // namespace

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::string();
    }
    std::string out(text.size() / 4 * 3, '\0');
    char* to = out.data();
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    // Every group but the last holds four characters of the alphabet.
    const std::size_t whole = text.size() - 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        if (!whole_group(from + i, to)) {
            return std::nullopt;
        }
        to += 3;
    }
    if (!last_group(from + whole, to)) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

std::optional<std::string> decode_lines(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    char* to = out.data();
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (;;) {
        // Whole groups of the alphabet, the bulk of every line, four at a time.
        while (i + 4 <= size && whole_group(from + i, to)) {
            i += 4;
            to += 3;
        }
        // The next four characters but the white space among them.
        unsigned char group[4];
        std::size_t got = 0;
        for (; i < size && got < 4; ++i) {
            if (table[from[i]] != space) {
                group[got++] = from[i];
            }
        }
        if (got == 0) {
            break;
        }
        if (got < 4) {
            return std::nullopt;
        }
        if (whole_group(group, to)) {
            to += 3;
            continue;
        }
        // Only the last group may hold padding: nothing but white space
        // comes after it.
        if (!last_group(group, to)) {
            return std::nullopt;
        }
        for (; i < size; ++i) {
            if (table[from[i]] != space) {
                return std::nullopt;
            }
        }
        break;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

}  // namespace encoding::base64
