// Writing, moving and resizing the screen copy.

#include "screen/screen.hpp"

#include <cstring>

#include "screen/scrolling.hpp"

namespace gateway::screen {

namespace {

// Keeps the pixel copy current and records what a reader has to fetch or repeat. `write` looks for
// a scroll in the new rows, lets `move_area` shift the old ones, then copies and marks the rows
// that still differ. `move_area` records a move or, when that won't do, falls back to `write`, so
// the two can call each other. `take_changes` hands the record over and empties it.
std::span<const std::uint8_t> given_row(std::span<const std::uint8_t> given, std::uint64_t stride,
                                        std::uint64_t j) {
    return given.subspan(j * stride, stride);
}

}  // namespace

// The scroll search of `scroll` over the old and new rows' marks, with the
// rows marked only when a scroll is possible at all: rows unchanged in place
// and old rows equal to a probe row are found by comparing bytes first.
std::optional<Scroll> Screen::detect_scroll(const Area& area,
                                            std::span<const std::uint8_t> given) const {
    const std::uint64_t stride = area.width * 3;
    const std::uint64_t n = area.height;
    const auto old_rows = rows(area);
    std::uint64_t same = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        same += std::memcmp(old_rows[j].data(), given.data() + j * stride, stride) == 0 ? 1 : 0;
    }
    // With more than half of the rows unchanged in place, the plain row copy has little left to
    // do.
    if (same * 2 > n) {
        return std::nullopt;
    }
    // Is some old row equal to a probe row? Comparing bytes stops at the first
    // difference, which is far cheaper than marking every row.
    bool candidate = false;
    for (std::uint64_t k = 1; k <= 3 && !candidate; ++k) {
        const auto probe = given_row(given, stride, k * n / 4);
        for (std::uint64_t i = 0; i < n && !candidate; ++i) {
            // A probe row found at its own index only shows that it stayed, so that index doesn't
            // count. For 100 rows the probes are 25, 50 and 75.
            candidate =
                i != k * n / 4 && std::memcmp(old_rows[i].data(), probe.data(), stride) == 0;
        }
    }
    if (!candidate) {
        return std::nullopt;
    }
    const auto old_marks = row_marks(old_rows);
    std::vector<std::span<const std::uint8_t>> fresh_rows;
    fresh_rows.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        fresh_rows.push_back(given_row(given, stride, j));
    }
    return scroll(old_marks, row_marks(fresh_rows));
}

std::optional<Screen> Screen::make(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || width > max_side || height > max_side) {
        return std::nullopt;
    }
    Screen s;
    s.width = width;
    s.height = height;
    s.pixels.assign(width * height * 3, 0);
    s.changed = ChangedTiles::all(width, height);
    s.fresh = true;
    return s;
}

// The spans point into `pixels` and aren't bounds checked: the area must lie inside the screen,
// and a resize ends their use.
std::vector<std::span<const std::uint8_t>> Screen::rows(const Area& area) const {
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(area.height);
    for (std::uint64_t j = 0; j < area.height; ++j) {
        out.emplace_back(pixels.data() + ((area.y + j) * width + area.x) * 3, area.width * 3);
    }
    return out;
}

std::expected<void, WriteError> Screen::write(const Area& area,
                                              std::span<const std::uint8_t> given) {
    if (!inside(area, width, height)) {
        return std::unexpected(WriteError::OutOfBounds);
    }
    // Both sides at most 8192 inside the screen: the product cannot overflow.
    if (area.width * area.height * 3 != given.size()) {
        return std::unexpected(WriteError::WrongLength);
    }
    if (area.width == 0 || area.height == 0) {
        return {};
    }
    const std::uint64_t stride = area.width * 3;
    if (area.height >= min_scroll_rows) {
        if (auto s = detect_scroll(area, given)) {
            // The move comes first so that the loop below finds the scrolled rows already in
            // place. For a scroll up by 10 in 100 rows, 90 rows move and about 10 are left to
            // copy. Rows the scroll got wrong are corrected there too.
            move_area(Area{area.x, area.y + s->from, area.width, s->rows}, area.x, area.y + s->to);
        }
    }
    for (std::uint64_t j = 0; j < area.height; ++j) {
        std::uint8_t* row = pixels.data() + ((area.y + j) * width + area.x) * 3;
        const std::uint8_t* next = given.data() + j * stride;
        if (std::memcmp(row, next, stride) != 0) {
            // Marking has to come before the copy, which destroys the old bytes it compares with.
            changed.mark_differences(area.x, area.y + j, std::span<const std::uint8_t>(row, stride),
                                     std::span<const std::uint8_t>(next, stride));
            std::memcpy(row, next, stride);
        }
    }
    return {};
}

bool Screen::resize(std::uint64_t w, std::uint64_t h) {
    if (w == width && h == height) {
        return true;
    }
    // A refused size leaves the screen as it was. An accepted one replaces the whole object, so
    // old pixels and pending moves are gone and the new screen starts zeroed and `fresh`.
    auto s = make(w, h);
    if (!s) {
        return false;
    }
    *this = std::move(*s);
    return true;
}

bool Screen::move_area(const Area& area, std::uint64_t to_x, std::uint64_t to_y) {
    const Area to{to_x, to_y, area.width, area.height};
    if (!inside(area, width, height) || !inside(to, width, height)) {
        return false;
    }
    if (area.width == 0 || area.height == 0 || (area.x == to_x && area.y == to_y)) {
        return true;
    }
    // The buffer is taken out of `scratch` because `write` below can find a scroll and come back
    // here, and must not overwrite these bytes. That nesting ends, as a detected scroll has fewer
    // rows than its area. Copying all rows out first also lets source and target overlap.
    std::vector<std::uint8_t> buffer = std::move(scratch);
    buffer.clear();
    const std::uint64_t stride = area.width * 3;
    for (std::uint64_t j = 0; j < area.height; ++j) {
        const std::uint8_t* row = pixels.data() + ((area.y + j) * width + area.x) * 3;
        buffer.insert(buffer.end(), row, row + stride);
    }
    bool ok = true;
    // A reader can't repeat a move whose source holds changes it hasn't received, so such a move
    // is written as pixels. The same happens once 64 moves are waiting.
    if (moves.size() >= max_moves || changed.any_in(area)) {
        ok = write(to, buffer).has_value();
    } else {
        for (std::uint64_t j = 0; j < area.height; ++j) {
            std::memcpy(pixels.data() + ((to_y + j) * width + to_x) * 3, buffer.data() + j * stride,
                        stride);
        }
        moves.push_back(Moved{area, to_x, to_y});
    }
    scratch = std::move(buffer);
    return ok;
}

void Screen::start_over() {
    changed = ChangedTiles::all(width, height);
    moves.clear();
    fresh = true;
}

Changes Screen::take_changes() {
    Changes c;
    c.fresh = fresh;
    fresh = false;
    c.moves = std::move(moves);
    moves.clear();
    c.areas = changed.take(width, height);
    return c;
}

}  // namespace gateway::screen
