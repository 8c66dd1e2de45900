#pragma once

// The argument checks of browser instructions that the tunnel's filter
// names: stream indexes, `ack`, `size`, object indexes and the internal
// `ping`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "guac_protocol/instruction.hpp"

namespace hub::fleet::sessions::tunnel::client {

// Indexes run from 0 to 511.
inline constexpr std::uint32_t kStreams = 512;

// 1 to 5 digits of a value below 512.
std::optional<std::uint32_t> stream_index(std::string_view text);
// At least 3 arguments, the stream and the status 1 to 5 digits each.
bool ack(const guac_protocol::Instruction& in);
// Exactly 2 or 3 arguments of 1 to 5 digits, width and height 1 to 8192,
// dpi 48 to 480: the same `size` in plain decimal.
std::optional<guac_protocol::Instruction> size(const guac_protocol::Instruction& in);
// The first argument, the object index, is 1 to 5 digits.
bool object(const guac_protocol::Instruction& in);
// The internal instruction is a `ping`.
bool internal(const guac_protocol::Instruction& in);

}  // namespace hub::fleet::sessions::tunnel::client
