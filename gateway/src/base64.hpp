#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding), strict on reading:
// padding is required and the unused bits must be zero.

#include <optional>
#include <string>
#include <string_view>

namespace gateway::base64 {

std::string encode(std::string_view bytes);

// The decoded bytes appended to `out`; false (and `out` as it was) when the
// text is not strict base64.
bool decode_into(std::string_view text, std::string& out);

}  // namespace gateway::base64
