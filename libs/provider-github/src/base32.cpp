/*
 * Encodes bytes as upper-case base32, five bits to a character, and pads the text with '=' to a
 * multiple of eight characters.
 */
#include "provider_github/base32.hpp"

#include <string_view>

namespace provider_github::base32 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 4) / 5 * 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kAlphabet[(buffer >> bits) & 31];
        }
        // Drops the bits already written; at most four stay, so the next shift by eight cannot
        // overflow.
        buffer &= (1u << bits) - 1;
    }
    if (bits > 0) {
        out += kAlphabet[(buffer << (5 - bits)) & 31];
    }
    while (out.size() % 8 != 0) {
        out += '=';
    }
    return out;
}

}  // namespace provider_github::base32
