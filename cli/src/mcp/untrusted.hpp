#pragma once

// Text from outside (a saved name, a typed name, a hub's sentence) made safe
// to put into a message: invisible characters dropped, control characters
// turned to spaces, and long texts cut with a mark of how much was left out.
// Text handed on whole (a tool's answer, a value the operator is asked about)
// keeps every character but shows the unseen ones as escapes.

#include <cstddef>
#include <string>
#include <string_view>

namespace cli::mcp {

// Whether the code point is a format character, a private-use one or a
// noncharacter.
bool is_invisible(char32_t c);

// Whether a reader would not see the character: an invisible one, a C1
// control, DEL, or the line or paragraph separator.
bool is_unseen(char32_t c);

// The text with each unseen character written as "<U+XXXX>" (upper-case hex,
// at least four digits), so that instructions hidden in tag characters, bidi
// overrides and isolates or zero-width characters show; every other
// character is kept. Broken UTF-8 becomes U+FFFD.
std::string marked(std::string_view text);

// The number of characters (Unicode scalar values) of the text; a byte of
// broken UTF-8 counts as one.
std::size_t characters(std::string_view text);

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
