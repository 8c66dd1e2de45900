#pragma once

// Code points, UTF-8 and the percent-encode sets the parser and the host
// parser share.

#include <optional>
#include <string>
#include <string_view>

namespace url::detail {

// The text as code points, or nothing when it is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
// UTF-8 decoding that writes U+FFFD for each broken sequence.
std::u32string decode_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view text);

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends the code point, percent-encoding each of its UTF-8 bytes that is
// in the set (every byte of a non-ASCII code point is).
void percent_encode(std::string& out, char32_t c, EncodeSet set);

std::string percent_decode(std::string_view text);

inline bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
inline char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

}  // namespace url::detail
