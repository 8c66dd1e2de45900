// Scaling the device screen down to the client's display.

#include "view.hpp"

#include <algorithm>

namespace gateway {

using screen::Area;
using screen::Screen;

// Keeps a reduced copy of the device screen while that screen is larger than the client's display,
// and tells the caller which of the two to draw. A new client size that alters the reduced size
// makes the device start over. Taking changes rebuilds the copy when they are fresh, and otherwise
// redraws only the touched parts from the device's pixels. Client sides are clamped to 1 to 8192.
std::uint32_t clamp_side(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, 8192));
}

std::optional<ScaledSize> scaled_size(std::uint64_t w, std::uint64_t h, std::uint64_t cw,
                                      std::uint64_t ch) {
    if (w <= cw && h <= ch) {
        return std::nullopt;
    }
    ScaledSize s;
    // Cross-multiplying compares the aspect ratios without fractions. For 1920x1080 on 1280x1024,
    // 1966080 is not below 1382400, so the width binds and the result is 1280x720.
    if (w * ch < h * cw) {
        s = {w * ch / h, ch};
    } else {
        s = {cw, h * cw / w};
    }
    // A very flat or narrow screen can round down to zero: 8192x2 on 100x100 gives a height of 200
    // / 8192 = 0, raised to 1.
    s.width = std::max<std::uint64_t>(s.width, 1);
    s.height = std::max<std::uint64_t>(s.height, 1);
    return s;
}

void View::set_client(std::uint64_t width, std::uint64_t height, Screen& device) {
    const auto before = scaled_size(device.width, device.height, client_width_, client_height_);
    client_width_ = clamp_side(width);
    client_height_ = clamp_side(height);
    const auto after = scaled_size(device.width, device.height, client_width_, client_height_);
    // Only a different drawn size counts. If the screen fits both the old and the new display,
    // both results are empty and nothing is redrawn.
    const bool again = after ? (!before || *before != *after) : before.has_value();
    if (again) {
        device.start_over();
    }
}

bool View::has_changes(const Screen& device) const {
    if (device.has_changes()) {
        return true;
    }
    return shrunk_ && shrunk_->has_changes();
}

void View::start_again(const Screen& device) {
    const auto size = scaled_size(device.width, device.height, client_width_, client_height_);
    if (!size) {
        shrunk_.reset();
        return;
    }
    shrunk_ = Screen::make(size->width, size->height);
    if (shrunk_) {
        shrink(device, Area{0, 0, device.width, device.height}, *shrunk_);
    }
}

std::pair<const Screen*, screen::Changes> View::take_changes(Screen& device) {
    auto taken = device.take_changes();
    if (taken.fresh) {
        start_again(device);
        // The copy was just drawn whole, so its own changes replace those taken from the device.
        // Without a copy the device itself is drawn.
        if (shrunk_) {
            return {&*shrunk_, shrunk_->take_changes()};
        }
        return {&device, std::move(taken)};
    }
    if (shrunk_) {
        for (const auto& a : taken.areas) {
            shrink(device, a, *shrunk_);
        }
        // A move need not land on whole pixels of the copy, so its destination is scaled anew from
        // the device, which already holds the moved pixels.
        for (const auto& m : taken.moves) {
            shrink(device, Area{m.to_x, m.to_y, m.from.width, m.from.height}, *shrunk_);
        }
        return {&*shrunk_, shrunk_->take_changes()};
    }
    return {&device, std::move(taken)};
}

std::expected<void, screen::WriteError> shrink(const Screen& source, const Area& area,
                                               Screen& target) {
    const std::uint64_t sw = source.width, sh = source.height;
    const std::uint64_t dw = target.width, dh = target.height;
    // The start rounds down and the end is raised by one, so partly covered target pixels are
    // redrawn too. From 1920 to 1280 wide, source columns 100 to 109 give target columns 66 to 73.
    const std::uint64_t x0 = dw * area.x / sw;
    const std::uint64_t x1 = std::min(dw * (area.x + area.width) / sw + 1, dw);
    const std::uint64_t y0 = dh * area.y / sh;
    const std::uint64_t y1 = std::min(dh * (area.y + area.height) / sh + 1, dh);
    if (x1 <= x0 || y1 <= y0) {
        return {};
    }
    std::vector<std::uint8_t> out;
    out.reserve((x1 - x0) * (y1 - y0) * 3);
    for (std::uint64_t ty = y0; ty < y1; ++ty) {
        const std::uint64_t sy0 = sh * ty / dh;
        // At least one source row is averaged even where rounding makes the span empty, and the
        // span stops at the last row.
        const std::uint64_t sy1 = std::min(std::max(sh * (ty + 1) / dh, sy0 + 1), sh);
        for (std::uint64_t tx = x0; tx < x1; ++tx) {
            const std::uint64_t sx0 = sw * tx / dw;
            const std::uint64_t sx1 = std::min(std::max(sw * (tx + 1) / dw, sx0 + 1), sw);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint64_t sy = sy0; sy < sy1; ++sy) {
                const std::uint8_t* p = source.pixels.data() + (sy * sw + sx0) * 3;
                for (std::uint64_t sx = sx0; sx < sx1; ++sx, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            std::uint64_t count = (sy1 - sy0) * (sx1 - sx0);
            if (count == 0) {
                count = 1;
            }
            for (auto s : sum) {
                out.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(s / count, 255)));
            }
        }
    }
    return target.write(Area{x0, y0, x1 - x0, y1 - y0}, out);
}

}  // namespace gateway
