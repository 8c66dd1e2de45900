#pragma once

// What changed on a screen since the last picture: flags per 32x32 tile and
// per pixel row, turned into a short list of areas when taken.

#include <cstdint>
#include <span>
#include <vector>

#include "screen/area.hpp"

namespace gateway::screen {

inline constexpr std::uint64_t tile_side = 32;

struct ChangedTiles {
    std::vector<std::uint8_t> tiles;
    std::vector<std::uint8_t> rows;
    std::uint64_t columns = 0;

    static ChangedTiles all(std::uint64_t width, std::uint64_t height);

    // Rows `old_row` and `new_row` (same length) start at pixel x of row y.
    void mark_differences(std::uint64_t x, std::uint64_t y, std::span<const std::uint8_t> old_row,
                          std::span<const std::uint8_t> new_row);
    bool any_in(const Area& area) const;
    bool any_row() const;
    std::vector<Area> take(std::uint64_t width, std::uint64_t height);
};

}  // namespace gateway::screen
