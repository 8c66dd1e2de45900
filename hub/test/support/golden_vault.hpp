#pragma once

// A vault key and values sealed under it once and committed as bytes. Stored
// secrets must keep opening after an upgrade, so these values never change:
// a test that stops opening one has found a change that would lock users out
// of what they stored.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace hub::test::golden {

// Bytes 0 to 31.
inline std::array<std::uint8_t, 32> vault_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The key id of `vault_key()`.
inline constexpr std::string_view kKeyId = "0c9699563f336c6c";

// The nonce every golden value was sealed with.
inline constexpr std::string_view kNonce = "404142434445464748494a4b4c4d4e4f5051525354555657";

// Two hexadecimal digits a byte; a test's own literals only.
inline std::vector<std::uint8_t> bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(text::hex_value(hex[i]) << 4 | text::hex_value(hex[i + 1])));
    }
    return out;
}

}  // namespace hub::test::golden
