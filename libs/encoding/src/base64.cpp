#include "encoding/base64.hpp"

#include <array>
#include <cstdint>

namespace encoding::base64 {

namespace {

constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}();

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
        const int a = table[from[i]];
        const int b = table[from[i + 1]];
        const int c = table[from[i + 2]];
        const int d = table[from[i + 3]];
        if ((a | b | c | d) < 0) {
            return std::nullopt;
        }
        const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *to++ = static_cast<char>(n >> 16);
        *to++ = static_cast<char>((n >> 8) & 0xFF);
        *to++ = static_cast<char>(n & 0xFF);
    }
    // The last group may end in one or two "=" and then has no spare bits.
    const unsigned char* last = from + whole;
    std::size_t pads = 0;
    if (last[3] == '=') {
        pads = last[2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
        int v = 0;
        if (j < 4 - pads) {
            v = table[last[j]];
            if (v < 0) {
                return std::nullopt;
            }
        }
        n = n << 6 | static_cast<std::uint32_t>(v);
    }
    if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0)) {
        return std::nullopt;
    }
    *to++ = static_cast<char>(n >> 16);
    if (pads < 2) {
        *to++ = static_cast<char>((n >> 8) & 0xFF);
    }
    if (pads < 1) {
        *to++ = static_cast<char>(n & 0xFF);
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

}  // namespace encoding::base64
