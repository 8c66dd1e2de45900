// Palette images.

#include "frames/palette.hpp"

#include <array>

namespace gateway::frames {

// Turns RGB pixels into a palette and a stream of bit-packed indices. Indexed::of gives each pixel
// an index, adding colours as they appear, and gives up with none at the 257th colour. It then
// picks the smallest depth that holds the palette and passes the indices here one row at a time,
// each call appending to the same output.
void packed(std::span<const std::uint8_t> indices, int depth, std::vector<std::uint8_t>& out) {
    if (depth == 8) {
        out.insert(out.end(), indices.begin(), indices.end());
        return;
    }
    const int per_byte = 8 / depth;
    std::uint8_t b = 0;
    int n = 0;
    for (auto i : indices) {
        // At depth 2, the indices 1, 2, 3, 0 become 01 10 11 00, or 0x6C. An index wider than
        // `depth` bits would spill into its neighbour.
        b = static_cast<std::uint8_t>(b | (i << (8 - depth * (n + 1))));
        if (++n == per_byte) {
            out.push_back(b);
            b = 0;
            n = 0;
        }
    }
    // A row that ends inside a byte is padded with zero bits, so the next row starts on a byte of
    // its own.
    if (n > 0) {
        out.push_back(b);
    }
}

std::optional<Indexed> Indexed::of(std::span<const std::uint8_t> pixels, std::size_t width) {
    // A small open-addressing map from colour to index.
    constexpr std::size_t slots = 1024;
    // Left unset: a key is read only where `values` shows that the slot is taken.
    std::array<std::uint32_t, slots> keys;
    std::array<std::int16_t, slots> values;
    values.fill(-1);
    Indexed out;
    std::vector<std::uint8_t> indices(pixels.size() / 3);
    // Keys have 24 bits, so this matches none and the first pixel goes through the map.
    std::uint32_t last_key = 0xFFFFFFFF;
    std::uint8_t last_index = 0;
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const std::uint32_t key = std::uint32_t{pixels[p * 3]} << 16 |
                                  std::uint32_t{pixels[p * 3 + 1]} << 8 | pixels[p * 3 + 2];
        if (key == last_key) {
            indices[p] = last_index;
            continue;
        }
        // The shift keeps the top 10 of 32 bits, 0 to 1023, and must change together with `slots`.
        std::size_t h = (key * 2654435761u) >> 22;
        for (;;) {
            if (values[h] < 0) {
                const std::size_t count = out.palette.size() / 3;
                if (count == 256) {
                    return std::nullopt;
                }
                keys[h] = key;
                values[h] = static_cast<std::int16_t>(count);
                out.palette.push_back(pixels[p * 3]);
                out.palette.push_back(pixels[p * 3 + 1]);
                out.palette.push_back(pixels[p * 3 + 2]);
                break;
            }
            if (keys[h] == key) {
                break;
            }
            // At most 256 of the 1024 slots fill up, so the probe meets a match or a free slot.
            h = (h + 1) % slots;
        }
        last_key = key;
        last_index = static_cast<std::uint8_t>(values[h]);
        indices[p] = last_index;
    }
    const std::size_t colours = out.palette.size() / 3;
    out.depth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
    // A zero step would keep the loop below from ever advancing.
    const std::size_t w = width == 0 ? 1 : width;
    out.packed.reserve(indices.size() * out.depth / 8 + indices.size() / w + 1);
    for (std::size_t at = 0; at < indices.size(); at += w) {
        const std::size_t n = std::min(w, indices.size() - at);
        frames::packed(std::span<const std::uint8_t>(indices.data() + at, n), out.depth,
                       out.packed);
    }
    return out;
}

}  // namespace gateway::frames
