#pragma once

// Text from outside (a saved name, a typed name, a hub's sentence) made safe
// to put into a message: invisible characters dropped, control characters
// turned to spaces, and long texts cut with a mark of how much was left out.

#include <cstddef>
#include <string>
#include <string_view>

namespace cli::mcp {

// Whether the code point is a format character, a private-use one or a
// noncharacter.
bool is_invisible(char32_t c);

// The text with invisible characters dropped and control characters, U+2028
// and U+2029 each replaced by one space. Broken UTF-8 becomes U+FFFD.
std::string clean(std::string_view text);

// The text itself when it has at most limit characters, else its first limit
// characters and "…[cut: N more characters]".
std::string cut(std::string text, std::size_t limit);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// clean, then cut to 100 characters: how outside text enters a message.
std::string untrusted(std::string_view text);

}  // namespace cli::mcp
