// ZRLE tiles with 3-byte compressed pixels (blue, green, red).

#include <array>

#include "vnc/device.hpp"

namespace gateway::vnc::zrle {

using screen::Area;

namespace {

constexpr std::uint64_t tile = 64;

struct Reader {
    std::span<const std::uint8_t> data;
    std::size_t at = 0;

    bool has(std::size_t n) const { return data.size() - at >= n; }
    std::uint8_t byte() { return data[at++]; }
    void pixel(std::uint8_t* rgb) {
        rgb[0] = data[at + 2];
        rgb[1] = data[at + 1];
        rgb[2] = data[at];
        at += 3;
    }
    // Bytes while each is 255, then the first below, plus one.
    bool run_length(std::uint64_t& out) {
        out = 1;
        for (;;) {
            if (!has(1)) {
                return false;
            }
            const std::uint8_t b = byte();
            out += b;
            if (b != 255) {
                return true;
            }
        }
    }
};

}  // namespace

std::expected<void, ReceiveError> tiles(std::span<const std::uint8_t> data, const Area& rect,
                                        screen::Screen& screen, std::vector<std::uint8_t>& buffer) {
    Reader r{data};
    buffer.resize(tile * tile * 3);
    std::array<std::uint8_t, 128 * 3> palette{};
    for (std::uint64_t ty = 0; ty < rect.height; ty += tile) {
        for (std::uint64_t tx = 0; tx < rect.width; tx += tile) {
            const std::uint64_t w = std::min(tile, rect.width - tx);
            const std::uint64_t h = std::min(tile, rect.height - ty);
            const std::uint64_t count = w * h;
            std::uint8_t* out = buffer.data();
            if (!r.has(1)) {
                return std::unexpected(ReceiveError::BadZrle);
            }
            const std::uint8_t sub = r.byte();
            if (sub == 0) {
                if (!r.has(count * 3)) {
                    return std::unexpected(ReceiveError::BadZrle);
                }
                for (std::uint64_t i = 0; i < count; ++i) {
                    r.pixel(out + i * 3);
                }
            } else if (sub == 1) {
                if (!r.has(3)) {
                    return std::unexpected(ReceiveError::BadZrle);
                }
                std::uint8_t c[3];
                r.pixel(c);
                for (std::uint64_t i = 0; i < count; ++i) {
                    std::copy(c, c + 3, out + i * 3);
                }
            } else if (sub <= 16) {
                const std::size_t size = sub;
                if (!r.has(size * 3)) {
                    return std::unexpected(ReceiveError::BadZrle);
                }
                for (std::size_t i = 0; i < size; ++i) {
                    r.pixel(palette.data() + i * 3);
                }
                const int bits = size == 2 ? 1 : size <= 4 ? 2 : 4;
                const std::uint64_t row_bytes = (w * bits + 7) / 8;
                if (!r.has(row_bytes * h)) {
                    return std::unexpected(ReceiveError::BadZrle);
                }
                for (std::uint64_t y = 0; y < h; ++y) {
                    const std::uint8_t* row = r.data.data() + r.at + y * row_bytes;
                    for (std::uint64_t x = 0; x < w; ++x) {
                        const std::uint64_t bit = x * bits;
                        const unsigned index =
                            (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                        if (index >= size) {
                            return std::unexpected(ReceiveError::BadZrle);
                        }
                        std::copy(palette.data() + index * 3, palette.data() + index * 3 + 3,
                                  out + (y * w + x) * 3);
                    }
                }
                r.at += row_bytes * h;
            } else if (sub == 128 || sub >= 130) {
                const std::size_t size = sub == 128 ? 0 : sub - 128u;
                if (!r.has(size * 3)) {
                    return std::unexpected(ReceiveError::BadZrle);
                }
                for (std::size_t i = 0; i < size; ++i) {
                    r.pixel(palette.data() + i * 3);
                }
                std::uint64_t filled = 0;
                while (filled < count) {
                    std::uint8_t c[3];
                    std::uint64_t run = 1;
                    if (sub == 128) {
                        if (!r.has(3)) {
                            return std::unexpected(ReceiveError::BadZrle);
                        }
                        r.pixel(c);
                        if (!r.run_length(run)) {
                            return std::unexpected(ReceiveError::BadZrle);
                        }
                    } else {
                        if (!r.has(1)) {
                            return std::unexpected(ReceiveError::BadZrle);
                        }
                        const std::uint8_t b = r.byte();
                        const std::size_t index = b & 0x7F;
                        if (index >= size) {
                            return std::unexpected(ReceiveError::BadZrle);
                        }
                        std::copy(palette.data() + index * 3, palette.data() + index * 3 + 3, c);
                        if ((b & 0x80) != 0 && !r.run_length(run)) {
                            return std::unexpected(ReceiveError::BadZrle);
                        }
                    }
                    if (run > count - filled) {
                        return std::unexpected(ReceiveError::BadZrle);
                    }
                    for (std::uint64_t i = 0; i < run; ++i) {
                        std::copy(c, c + 3, out + (filled + i) * 3);
                    }
                    filled += run;
                }
            } else {
                return std::unexpected(ReceiveError::BadZrle);
            }
            const Area at{rect.x + tx, rect.y + ty, w, h};
            if (!screen.write(at, std::span<const std::uint8_t>(out, count * 3))) {
                return std::unexpected(ReceiveError::OutsideScreen);
            }
        }
    }
    if (r.at != data.size()) {
        return std::unexpected(ReceiveError::BadZrle);
    }
    return {};
}

}  // namespace gateway::vnc::zrle
