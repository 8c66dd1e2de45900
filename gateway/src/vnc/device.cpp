// FramebufferUpdate (Raw, CopyRect, zlib, ZRLE, DesktopSize), Bell and
// ServerCutText.

#include "vnc/device.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace gateway::vnc {

using screen::Area;

namespace {

// Turns a VNC server's byte stream, cut at arbitrary points, into screen drawing and a list of
// events. New bytes join a buffer, and one message or rectangle at a time is read from it until
// the next is incomplete. The state of a screen update is kept between calls, so its rectangles
// may arrive over many of them. Sizes, positions and a pixel budget are checked before a rectangle
// is drawn, and the first error ends the call.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
    // The bytes are widened before the shift, as a plain int would run into its sign bit at 24.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr std::int32_t raw = 0;
constexpr std::int32_t copy_rect = 1;
constexpr std::int32_t zlib_encoding = 6;
constexpr std::int32_t zrle_encoding = 16;
constexpr std::int32_t desktop_size = -223;

// Blue, green, red, unused to red, green, blue.
void from_bgrx(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    // Four bytes in give three out: 10 20 30 00 becomes 30 20 10. The output is resized, so a
    // reused vector carries nothing over.
    const std::size_t n = in.size() / 4;
    out.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        out[i * 3] = in[i * 4 + 2];
        out[i * 3 + 1] = in[i * 4 + 1];
        out[i * 3 + 2] = in[i * 4];
    }
}

}  // namespace

std::expected<std::vector<Event>, ReceiveError> Device::receive(std::span<const std::uint8_t> bytes,
                                                                screen::Screen& screen) {
    // The rest of an over-long clipboard text is dropped here before it reaches the buffer.
    if (skip_ > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
        skip_ -= n;
        bytes = bytes.subspan(n);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<Event> events;
    for (;;) {
        if (skip_ > 0) {
            // An over-long clipboard text: drop what of it is buffered.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(skip_, buffer_.size() - start_));
            skip_ -= n;
            start_ += n;
        }
        const std::span<const std::uint8_t> data(buffer_.data() + start_, buffer_.size() - start_);
        if (data.empty()) {
            break;
        }
        auto used = read_one(data, screen, events);
        if (!used) {
            // Events gathered in this call are lost on an error, while rectangles already drawn
            // stay on the screen.
            return std::unexpected(used.error());
        }
        // Zero means more bytes are needed. The partial item stays buffered and is read again from
        // its first byte next time, so read_one must change no state before it returns 0.
        if (*used == 0) {
            break;
        }
        start_ += *used;
    }
    // Consumed bytes are erased once per call, not once per message, which would shift the
    // remainder each time.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    // Erasing keeps the capacity. One raw 1920x1080 rectangle takes over 8 MB, so a large buffer
    // with little left in it is swapped for a small one.
    if (buffer_.capacity() > (1u << 20) && buffer_.size() < (64u << 10)) {
        std::vector<std::uint8_t> smaller;
        smaller.reserve(64u << 10);
        smaller.assign(buffer_.begin(), buffer_.end());
        buffer_.swap(smaller);
    }
    return events;
}

std::expected<std::size_t, ReceiveError> Device::read_one(std::span<const std::uint8_t> d,
                                                          screen::Screen& screen,
                                                          std::vector<Event>& events) {
    if (!in_update_) {
        switch (d[0]) {
            case 0: {
                if (d.size() < 4) {
                    return 0;
                }
                const std::uint16_t count = be16(d.data() + 2);
                // With no rectangles there is no last one to report the end, so the event is given
                // at once.
                if (count == 0) {
                    events.emplace_back(Updated{});
                    return 4;
                }
                in_update_ = true;
                had_desktop_size_ = false;
                rects_left_ = count;
                // One update may draw at most twice the screen's pixels, which bounds the work a
                // single message can cause: 4147200 for 1920x1080.
                budget_ = 2 * screen.width * screen.height;
                return 4;
            }
            case 2:
                events.emplace_back(Bell{});
                return 1;
            case 3: {
                if (d.size() < 8) {
                    return 0;
                }
                const std::uint32_t length = be32(d.data() + 4);
                // A text within the limit is held until complete. A longer one gives no event and
                // is dropped as it comes in.
                if (length <= max_cut_text) {
                    if (d.size() < 8 + std::size_t{length}) {
                        return 0;
                    }
                    const std::string_view text(reinterpret_cast<const char*>(d.data() + 8),
                                                length);
                    events.emplace_back(CutText{latin1_to_utf8(text)});
                    return 8 + std::size_t{length};
                }
                // With a length of 3000000 and 5000 text bytes buffered, 5008 bytes are consumed
                // and 2995000 are left to skip.
                const std::size_t have = std::min<std::size_t>(d.size() - 8, length);
                skip_ = length - have;
                return 8 + have;
            }
            default:
                return std::unexpected(ReceiveError::UnknownMessage);
        }
    }
    // One rectangle of the current update.
    if (d.size() < 12) {
        return 0;
    }
    const Area rect{be16(d.data()), be16(d.data() + 2), be16(d.data() + 4), be16(d.data() + 6)};
    const auto encoding = static_cast<std::int32_t>(be32(d.data() + 8));
    std::size_t used = 12;
    // Called once a rectangle has been fully handled, so the update event follows all of its
    // drawing and any resize event.
    auto finish_rect = [&] {
        if (--rects_left_ == 0) {
            in_update_ = false;
            events.emplace_back(Updated{});
        }
    };
    if (encoding == desktop_size) {
        // Only one size change is accepted per update. The position is not looked at, and no body
        // follows the header.
        if (rect.width < 1 || rect.width > 8192 || rect.height < 1 || rect.height > 8192 ||
            had_desktop_size_) {
            return std::unexpected(ReceiveError::BadDesktopSize);
        }
        had_desktop_size_ = true;
        const std::uint64_t pixels = rect.width * rect.height;
        // The budget is refitted to the new size, between one and two full screens. Going from
        // 1920x1080 to 800x600 cuts an untouched 4147200 to 960000; growing raises it to at least
        // one full new screen.
        budget_ = std::clamp(budget_, pixels, 2 * pixels);
        if (!screen.resize(rect.width, rect.height)) {
            return std::unexpected(ReceiveError::BadDesktopSize);
        }
        events.emplace_back(Resized{});
        finish_rect();
        return used;
    }
    // The body length depends on the encoding, so an unknown one cannot be skipped and ends the
    // parsing.
    if (encoding != raw && encoding != copy_rect && encoding != zlib_encoding &&
        encoding != zrle_encoding) {
        return std::unexpected(ReceiveError::UnknownEncoding);
    }
    // Checked before waiting for the body, so a bad header fails without its data being buffered.
    if (!screen::inside(rect, screen.width, screen.height)) {
        return std::unexpected(ReceiveError::OutsideScreen);
    }
    const std::uint64_t pixels = rect.width * rect.height;
    std::span<const std::uint8_t> body;
    if (encoding == raw) {
        const std::size_t n = pixels * 4;
        if (d.size() < used + n) {
            return 0;
        }
        body = d.subspan(used, n);
        used += n;
    } else if (encoding == copy_rect) {
        if (d.size() < used + 4) {
            return 0;
        }
        body = d.subspan(used, 4);
        used += 4;
    } else {
        if (d.size() < used + 4) {
            return 0;
        }
        const std::uint32_t length = be32(d.data() + used);
        // Bounds what is buffered for one compressed rectangle: 64x64 allows 16384 + 1024 = 17408
        // bytes.
        if (length > pixels * 4 + 1024) {
            return std::unexpected(ReceiveError::DataTooLong);
        }
        if (d.size() < used + 4 + length) {
            return 0;
        }
        body = d.subspan(used + 4, length);
        used += 4 + length;
    }
    // Charged only once the whole body is here; earlier, a rectangle read again after each partial
    // arrival would be charged several times.
    if (pixels > budget_) {
        return std::unexpected(ReceiveError::TooManyPixels);
    }
    budget_ -= pixels;
    auto& inf = inflaters_;
    if (encoding == raw) {
        from_bgrx(body, inf.rgb);
        if (!screen.write(rect, inf.rgb)) {
            return std::unexpected(ReceiveError::OutsideScreen);
        }
    } else if (encoding == copy_rect) {
        // The body holds only the source corner; the size comes from the header, whose position is
        // the destination. That target was checked above, while a refused move is reported as
        // outside the screen.
        const std::uint64_t sx = be16(body.data());
        const std::uint64_t sy = be16(body.data() + 2);
        if (!screen.move_area(Area{sx, sy, rect.width, rect.height}, rect.x, rect.y)) {
            return std::unexpected(ReceiveError::OutsideScreen);
        }
    } else if (encoding == zlib_encoding) {
        // The inflater appends, so the last rectangle's output must go first. Its stream continues
        // from one rectangle to the next, so each body has to be inflated exactly once and in
        // order.
        inf.inflated.clear();
        InflateError error{};
        if (!inf.zlib->inflate_all(body, pixels * 4, inf.inflated, error)) {
            return std::unexpected(error == InflateError::DataTooLong ? ReceiveError::DataTooLong
                                                                      : ReceiveError::BadDeflate);
        }
        // The limit only stops too much output; this catches too little, which would leave pixels
        // without data.
        if (inf.inflated.size() != pixels * 4) {
            return std::unexpected(ReceiveError::BadLength);
        }
        from_bgrx(inf.inflated, inf.rgb);
        if (!screen.write(rect, inf.rgb)) {
            return std::unexpected(ReceiveError::OutsideScreen);
        }
    } else {
        inf.inflated.clear();
        InflateError error{};
        // A tile may legitimately take more than its raw pixels: servers send
        // a two-colour palette tile (8 bytes) for a 2x1 rectangle (7 raw), and
        // a run-length tile spends up to 4 bytes a pixel. So the bound is 4
        // bytes a pixel plus the largest palette (127 colours) and the
        // subencoding byte for each tile.
        const std::uint64_t tiles = ((rect.width + 63) / 64) * ((rect.height + 63) / 64);
        // A 100x70 rectangle has 2 * 2 = 4 tiles, so the limit is 28000 + 4 * 382 = 29528 bytes.
        const std::uint64_t limit = pixels * 4 + tiles * (1 + 127 * 3);
        if (!inf.zrle->inflate_all(body, limit, inf.inflated, error)) {
            return std::unexpected(error == InflateError::DataTooLong ? ReceiveError::DataTooLong
                                                                      : ReceiveError::BadDeflate);
        }
        auto drawn = zrle::tiles(inf.inflated, rect, screen, inf.rgb);
        if (!drawn) {
            return std::unexpected(drawn.error());
        }
    }
    finish_rect();
    return used;
}

}  // namespace gateway::vnc
