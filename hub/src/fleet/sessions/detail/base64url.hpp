#pragma once

// Unpadded URL-safe base64, strict both ways: the reader refuses padding,
// characters outside the alphabet, a length no encoding has and spare bits
// that are not zero, so that every accepted text is the one encoding of its
// bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hub::fleet::sessions::detail {

std::string base64url(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> unbase64url(std::string_view text);

}  // namespace hub::fleet::sessions::detail
