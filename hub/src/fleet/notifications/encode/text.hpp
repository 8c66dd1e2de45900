#pragma once

// The two clean-ups every outgoing notice passes: a title becomes one
// trimmed line, a body plain text with line feeds only, and neither carries
// control characters or invisible formatting characters to a channel.

#include <string>
#include <string_view>

namespace hub::fleet::notifications::encode::text {

// Invisible characters dropped, every other control character (tab and
// line breaks too) turned into a space, white space trimmed at both ends.
std::string single_line(std::string_view text);

// CR LF and a lone CR become LF; tab and LF stay; other control and
// invisible characters are dropped; nothing is trimmed.
std::string plain_body(std::string_view text);

}  // namespace hub::fleet::notifications::encode::text
