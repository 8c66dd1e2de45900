#pragma once

// A rectangle of pixels, and whether it lies inside a screen without any sum
// overflowing.

#include <cstdint>

namespace gateway::screen {

struct Area {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    friend bool operator==(const Area&, const Area&) = default;
};

inline bool inside(const Area& a, std::uint64_t width, std::uint64_t height) {
    return a.x <= width && a.width <= width - a.x && a.y <= height && a.height <= height - a.y;
}

}  // namespace gateway::screen
