#pragma once

// Messages on a TCP carrier: a 2-byte big-endian length, then that many
// bytes (a handshake message or a transport record, never empty).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mesh/noise.hpp"

namespace pelko::link::mesh {

inline constexpr std::size_t length_size = 2;

// One message at the front of a buffer and the bytes it takes.
struct Framed {
    std::span<const std::uint8_t> body;
    std::size_t consumed = 0;
};

// The message at the front of `buffer`; nothing while it is incomplete; an
// empty message is malformed.
std::expected<std::optional<Framed>, NoiseError> next_framed(std::span<const std::uint8_t> buffer);

// Appends the length and the body (at most `max_message` bytes).
void append_framed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body);

}  // namespace pelko::link::mesh
