#pragma once

// Unpadded URL-safe base64, strict both ways: the reader refuses padding,
// characters outside the alphabet, a length no encoding has and spare bits
// that are not zero, so that every accepted text is the one encoding of its
// bytes. The writer leaves no copy of its input behind in its own state, so
// it serves secrets too.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace encoding::base64url {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// The six bits a character of the alphabet stands for; -1 for any other.
int value_of(char c);

}  // namespace encoding::base64url
