// Drawn areas of the RDP image as RGB copies.

#include "rdp/drawing.hpp"

#include <algorithm>

namespace gateway::rdp::drawing {

// Clips the requested rectangle to the image and copies what is left row by row, dropping each
// pixel's fourth byte. With an image 100 wide, x = -5 and width = 20 give left 0 and right 15, so
// the returned area is 15 wide.
std::optional<Drawn> copy(const Image& image, std::int64_t x, std::int64_t y, std::int64_t width,
                          std::int64_t height) {
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(x + width, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(y + height, image.height);
    if (width <= 0 || height <= 0 || left >= right || top >= bottom) {
        return std::nullopt;
    }
    Drawn out;
    out.area = {static_cast<std::uint64_t>(left), static_cast<std::uint64_t>(top),
                static_cast<std::uint64_t>(right - left), static_cast<std::uint64_t>(bottom - top)};
    out.rgb.resize(out.area.width * out.area.height * 3);
    std::uint8_t* to = out.rgb.data();
    for (std::int64_t row = top; row < bottom; ++row) {
        // Each row's start is computed from the stride, because rows may be padded beyond width *
        // 4 bytes; the output is packed with no gaps.
        const std::uint8_t* from =
            image.pixels + static_cast<std::size_t>(row) * image.stride + left * 4;
        for (std::int64_t col = left; col < right; ++col) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to += 3;
            from += 4;
        }
    }
    return out;
}

}  // namespace gateway::rdp::drawing
