/*
 * Turns bytes into base64 text that ends without padding and uses "-" and "_", and reads such text
 * back. The encoder packs three bytes into a 24-bit number and looks up six bits at a time; the
 * decoder maps characters through value_of and shifts them into an accumulator. Since "=", white
 * space and nonzero leftover bits are refused, each byte string has exactly one accepted text.
 */
#include "encoding/base64url.hpp"

#include <openssl/crypto.h>

namespace encoding::base64url {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact length without padding, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n =
            (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
        OPENSSL_cleanse(&n, sizeof n);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        OPENSSL_cleanse(&n, sizeof n);
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        OPENSSL_cleanse(&n, sizeof n);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // A single character past a multiple of four holds six bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value_of(c);
        if (v < 0) {
            return std::nullopt;
        }
        // Older bits may run off the top: at most the low 12 are still unread.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t((acc >> bits) & 0xff));
        }
    }
    // "YQ" leaves four zero bits and gives "a"; "YR" leaves 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace encoding::base64url
