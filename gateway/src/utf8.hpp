#pragma once

// Strict UTF-8 checks and the Latin-1 conversions of the VNC clipboard.

#include <string>
#include <string_view>

#include "guac_protocol/instruction.hpp"

namespace gateway {

using guac_protocol::valid_utf8;

// Each byte as the character of that code.
std::string latin1_to_utf8(std::string_view bytes);

// Each character below U+0100 as its byte, every other one as "?"; `text`
// is valid UTF-8.
std::string utf8_to_latin1(std::string_view text);

}  // namespace gateway
