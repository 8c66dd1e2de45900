#pragma once

// Keeping invisible and control characters out of stored and shown text,
// reading UTF-8 and hexadecimal digits. Texts are UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace encoding::text {

// True for the control and format characters and the line and paragraph
// separators that neither function lets through.
bool is_hidden(char32_t c);

// The text without hidden characters, cut to at most `limit` characters.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string clean(std::string_view text, std::size_t limit);

// True when the text holds no hidden character (and is valid UTF-8).
bool is_plain(std::string_view text);

// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

// True when the text is valid UTF-8: no stray or overlong sequences, no
// surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text);

// The code point that starts at byte `i` of UTF-8 text, moving `i` past it;
// nothing for a malformed sequence (an overlong form, a surrogate, a value
// past U+10FFFF, a cut or broken sequence), which moves `i` by one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// Appends the code point as UTF-8.
void append_code_point(std::string& out, char32_t c);

// The value of a hexadecimal digit of either case; -1 for any other
// character.
int hex_value(char c);

}  // namespace encoding::text
