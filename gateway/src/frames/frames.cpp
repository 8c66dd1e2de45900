// Turning a screen's changes into drawing instructions.

#include "frames/frames.hpp"

#include <algorithm>

#include "base64.hpp"
#include "frames/palette.hpp"

namespace gateway::frames {

using guac_protocol::Instruction;
using screen::Area;

namespace {

std::string n(std::uint64_t v) {
    return std::to_string(v);
}

bool smooth_enough_for_png(std::span<const std::uint8_t> rgb, std::uint64_t width,
                           std::uint64_t height) {
    // Samples at most 16 rows: a height of 100 gives a step of 7 and 15 rows (0, 7, ... 98). A
    // height of 0 gives a step of 0, but then the loop does not run.
    const std::uint64_t step = (height + 15) / 16;
    std::uint64_t pairs = 0;
    std::uint64_t equal = 0;
    for (std::uint64_t y = 0; y < height; y += step) {
        const std::uint8_t* row = rgb.data() + y * width * 3;
        for (std::uint64_t x = 0; x + 1 < width; ++x) {
            ++pairs;
            if (std::equal(row + x * 3, row + x * 3 + 3, row + x * 3 + 3)) {
                ++equal;
            }
        }
    }
    // True when at least a quarter of the neighbouring pixels match: 250 of 1000 is enough, 249 is
    // not. A width of 1 has no pairs and also gives true.
    return !(4 * equal < pairs);
}

}  // namespace

Instruction copy(const screen::Moved& m) {
    return Instruction{"copy",
                       {"0", n(m.from.x), n(m.from.y), n(m.from.width), n(m.from.height), "14", "0",
                        n(m.to_x), n(m.to_y)}};
}

// Merges each area into an earlier box when that paints few extra pixels. Boxes may still overlap,
// which does no harm because draw takes all pixels from the same screen.
std::vector<Area> joined(const std::vector<Area>& areas) {
    std::vector<Area> result;
    for (const auto& a : areas) {
        bool done = false;
        const std::size_t first = result.size() > join_window ? result.size() - join_window : 0;
        // Newest first, and only the last 32 boxes, which bounds the work per area: with 40
        // results, k runs from 39 down to 8.
        for (std::size_t k = result.size(); k-- > first;) {
            Area& c = result[k];
            const std::uint64_t x0 = std::min(a.x, c.x);
            const std::uint64_t y0 = std::min(a.y, c.y);
            const std::uint64_t x1 = std::max(a.x + a.width, c.x + c.width);
            const std::uint64_t y1 = std::max(a.y + a.height, c.y + c.height);
            const std::uint64_t box = (x1 - x0) * (y1 - y0);
            const std::uint64_t used = a.width * a.height + c.width * c.height;
            // Two 10x10 areas at x = 0 and x = 20 share a 30x10 box: 300 - 200 = 100 wasted
            // pixels, so they join. Overlapping areas can add up to more than the box, and the
            // test keeps the unsigned subtraction from wrapping.
            const std::uint64_t waste = box > used ? box - used : 0;
            if (waste <= join_waste) {
                c = Area{x0, y0, x1 - x0, y1 - y0};
                done = true;
                break;
            }
        }
        if (!done) {
            result.push_back(a);
        }
    }
    return result;
}

std::expected<void, FrameError> draw(const screen::Screen& s, const Area& area, bool allow_jpeg,
                                     std::vector<Instruction>& out) {
    if (!screen::inside(area, s.width, s.height)) {
        return std::unexpected(FrameError::AreaOutside);
    }
    if (area.width == 0 || area.height == 0) {
        return {};
    }
    // Rows as wide as the screen already lie one after the other.
    std::vector<std::uint8_t> copied;
    std::span<const std::uint8_t> rgb;
    // Full-width areas are viewed in place; others are gathered row by row into `copied`, which
    // has to live as long as rgb.
    if (area.x == 0 && area.width == s.width) {
        rgb = std::span<const std::uint8_t>(s.pixels).subspan(area.y * s.width * 3,
                                                              area.width * area.height * 3);
    } else {
        copied.reserve(area.width * area.height * 3);
        for (const auto& row : s.rows(area)) {
            copied.insert(copied.end(), row.begin(), row.end());
        }
        rgb = copied;
    }
    bool one_colour = true;
    // Compares with the first pixel, which exists because empty areas have already returned.
    for (std::size_t i = 3; i < rgb.size(); i += 3) {
        if (rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2]) {
            one_colour = false;
            break;
        }
    }
    if (one_colour) {
        // rect sets the path and cfill fills it, so the two must stay together in this order.
        out.push_back(
            Instruction{"rect", {"0", n(area.x), n(area.y), n(area.width), n(area.height)}});
        out.push_back(Instruction{"cfill", {"14", "0", n(rgb[0]), n(rgb[1]), n(rgb[2]), "255"}});
        return {};
    }
    const auto w = static_cast<std::uint32_t>(area.width);
    const auto h = static_cast<std::uint32_t>(area.height);
    std::expected<std::string, FrameError> image = std::unexpected(FrameError::PngFailed);
    std::string mimetype = "image/png";
    // The palette is tried first as it loses nothing. JPEG needs permission, a width of 2 or more,
    // 12288 bytes and few equal neighbours: 64x64 pixels are exactly 12288 bytes, 64x63 fall short
    // and become a true-colour PNG.
    if (auto indexed = Indexed::of(rgb, w)) {
        image = png_indexed(*indexed, w, h);
    } else if (allow_jpeg && area.width >= 2 && rgb.size() >= jpeg_min_bytes &&
               !smooth_enough_for_png(rgb, area.width, area.height)) {
        image = jpeg(rgb, w, h);
        mimetype = "image/jpeg";
    } else {
        image = png_true_colour(rgb, w, h);
    }
    // Checked before img is added, so a failed encoding leaves no opened stream in `out`.
    if (!image) {
        return std::unexpected(image.error());
    }
    out.push_back(Instruction{"img", {"0", "14", "0", mimetype, n(area.x), n(area.y)}});
    const std::string_view bytes = *image;
    // 6048 is a multiple of 3, so full pieces encode without padding. An image of 15000 bytes goes
    // out as 6048, 6048 and 2904.
    for (std::size_t at = 0; at < bytes.size(); at += blob_bytes) {
        out.push_back(Instruction{"blob", {"0", base64::encode(bytes.substr(at, blob_bytes))}});
    }
    // Each image uses stream 0, so it must end before the next img opens it again.
    out.push_back(Instruction{"end", {"0"}});
    return {};
}

std::expected<std::vector<Instruction>, FrameError> frame(const screen::Screen& s,
                                                          const screen::Changes& changes,
                                                          bool allow_jpeg, std::uint64_t stamp) {
    std::vector<Instruction> out;
    if (changes.fresh) {
        out.push_back(Instruction{"size", {"0", n(s.width), n(s.height)}});
    }
    // Moves go before the areas because they copy what is already displayed; afterwards they could
    // cover or carry along fresh pixels.
    for (const auto& m : changes.moves) {
        out.push_back(copy(m));
    }
    for (const auto& a : joined(changes.areas)) {
        auto drawn = draw(s, a, allow_jpeg, out);
        if (!drawn) {
            // One failed area drops the whole batch, so no frame goes out half drawn.
            return std::unexpected(drawn.error());
        }
    }
    // Added even when nothing changed, so a batch is never empty.
    out.push_back(Instruction{"sync", {n(stamp)}});
    return out;
}

}  // namespace gateway::frames
