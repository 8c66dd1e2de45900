#pragma once

// Small UTF-8 helpers the build checks share: trimming Unicode white space,
// cutting at a character boundary and counting characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace hub::fleet::builds::detail {

// Without Unicode white space at both ends.
std::string_view trim(std::string_view text);

// At most `bytes` bytes, cut at the last character boundary at or before
// that byte.
std::string_view cut_bytes(std::string_view text, std::size_t bytes);

// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

// The number of characters (a malformed byte counts as one).
std::size_t char_count(std::string_view text);

// Whether any character is not white space.
bool has_visible(std::string_view text);

}  // namespace hub::fleet::builds::detail
