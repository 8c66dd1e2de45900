#pragma once

// An area's pixels as a palette image of at most 256 colours.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace gateway::frames {

struct Indexed {
    std::vector<std::uint8_t> palette;  // RGB, in order of first appearance
    std::vector<std::uint8_t> packed;   // `depth` bits per index, rows byte-aligned
    int depth = 8;

    static std::optional<Indexed> of(std::span<const std::uint8_t> pixels, std::size_t width);
};

// One row of indices packed `depth` bits each, the first in the top bits.
void packed(std::span<const std::uint8_t> indices, int depth, std::vector<std::uint8_t>& out);

}  // namespace gateway::frames
