#pragma once

// Copies a drawn area of the RDP stack's 32-bit image (bytes red, green,
// blue, unused) into 3-byte pixels, clipped to the image.

#include <cstdint>
#include <optional>
#include <vector>

#include "screen/area.hpp"

namespace gateway::rdp::drawing {

struct Drawn {
    screen::Area area;
    std::vector<std::uint8_t> rgb;
};

struct Image {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// None when the clipped area is empty.
std::optional<Drawn> copy(const Image& image, std::int64_t x, std::int64_t y, std::int64_t width,
                          std::int64_t height);

}  // namespace gateway::rdp::drawing
