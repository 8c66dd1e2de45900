#pragma once

// Standard base64 (RFC 4648, "+" and "/"), read strictly: "=" padding as the
// standard places it and no stray bits after the last character, so that
// every accepted text is the one encoding of its bytes. GitHub sends file
// contents this way.

#include <optional>
#include <string>
#include <string_view>

namespace encoding::base64 {

// The bytes, or nothing for a length that is not a multiple of four, a
// character outside the alphabet (white space included), padding anywhere
// but at the end or beyond two characters, or spare bits that are not zero.
std::optional<std::string> decode(std::string_view text);

// The same for a text broken into lines, as GitHub sends file contents:
// white space (space, tab, line feed, form feed, carriage return) anywhere
// in it is passed over, and the rest read as `decode` reads a text.
std::optional<std::string> decode_lines(std::string_view text);

}  // namespace encoding::base64
