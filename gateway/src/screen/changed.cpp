// Marking changed tiles and rows, and taking them as areas.

#include "screen/changed.hpp"

#include <algorithm>
#include <cstring>

namespace gateway::screen {

namespace {

// Records changes as two sets of flags, per tile and per pixel row, and later joins them into
// rectangles. `all` sizes both sets and has to come before marking, since `mark_differences`
// indexes them without a bounds check. `take` merges flagged tiles across and down, trims each
// rectangle by the row flags, then leaves both sets cleared.
std::uint64_t tiles_for(std::uint64_t pixels) {
    return (pixels + tile_side - 1) / tile_side;
}

}  // namespace

ChangedTiles ChangedTiles::all(std::uint64_t width, std::uint64_t height) {
    ChangedTiles c;
    c.columns = tiles_for(width);
    c.tiles.assign(c.columns * tiles_for(height), 1);
    c.rows.assign(height, 1);
    return c;
}

void ChangedTiles::mark_differences(std::uint64_t x, std::uint64_t y,
                                    std::span<const std::uint8_t> old_row,
                                    std::span<const std::uint8_t> new_row) {
    rows[y] = 1;
    const std::uint64_t pixels = old_row.size() / 3;
    const std::uint64_t tile_row = y / tile_side;
    std::uint64_t at = 0;
    while (at < pixels) {
        const std::uint64_t px = x + at;
        // Each piece ends at a tile border, so one compare decides one tile. With x = 40 the first
        // piece is 24 pixels (40 to 63) and the next starts at 64.
        const std::uint64_t end = std::min(pixels, at + (tile_side - px % tile_side));
        const std::size_t from = at * 3;
        const std::size_t len = (end - at) * 3;
        if (std::memcmp(old_row.data() + from, new_row.data() + from, len) != 0) {
            tiles[tile_row * columns + px / tile_side] = 1;
        }
        at = end;
    }
}

bool ChangedTiles::any_in(const Area& area) const {
    // An empty area must leave here: at y = 0 the `height - 1` below would wrap around.
    if (area.width == 0 || area.height == 0) {
        return false;
    }
    const std::uint64_t r0 = area.y / tile_side;
    const std::uint64_t r1 = (area.y + area.height - 1) / tile_side;
    const std::uint64_t c0 = area.x / tile_side;
    const std::uint64_t c1 = (area.x + area.width - 1) / tile_side;
    for (std::uint64_t r = r0; r <= r1; ++r) {
        for (std::uint64_t c = c0; c <= c1; ++c) {
            const std::uint64_t i = r * columns + c;
            if (i < tiles.size() && tiles[i]) {
                return true;
            }
        }
    }
    return false;
}

bool ChangedTiles::any_row() const {
    return std::find(rows.begin(), rows.end(), 1) != rows.end();
}

std::vector<Area> ChangedTiles::take(std::uint64_t width, std::uint64_t height) {
    // In tile units: column, row, width, height.
    std::vector<Area> finished;
    std::vector<Area> open;
    const std::uint64_t tile_rows = columns == 0 ? 0 : tiles.size() / columns;
    for (std::uint64_t r = 0; r < tile_rows; ++r) {
        std::vector<Area> next;
        std::uint64_t c = 0;
        while (c < columns) {
            if (!tiles[r * columns + c]) {
                ++c;
                continue;
            }
            const std::uint64_t start = c;
            while (c < columns && tiles[r * columns + c]) {
                ++c;
            }
            const std::uint64_t len = c - start;
            // Only a run with the same start and length extends an area from the tile row above.
            // Columns 2 to 4 continue an open area of x 2, width 3; columns 2 to 5 start a new
            // one.
            auto it = std::find_if(open.begin(), open.end(),
                                   [&](const Area& a) { return a.x == start && a.width == len; });
            if (it != open.end()) {
                Area a = *it;
                open.erase(it);
                a.height += 1;
                next.push_back(a);
            } else {
                next.push_back(Area{start, r, len, 1});
            }
        }
        // What is still in `open` found no continuation in this tile row, so it can't grow any
        // more.
        finished.insert(finished.end(), open.begin(), open.end());
        open = std::move(next);
    }
    finished.insert(finished.end(), open.begin(), open.end());
    std::fill(tiles.begin(), tiles.end(), 0);
    std::sort(finished.begin(), finished.end(),
              [](const Area& a, const Area& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    std::vector<Area> out;
    out.reserve(finished.size());
    for (const auto& t : finished) {
        Area a;
        a.x = tile_side * t.x;
        // Tiles at the right edge may be partial: at width 100 the fourth tile starts at 96 and is
        // cut to 4 pixels. The size must be the one the flags were made for, or the subtraction
        // could wrap.
        a.width = std::min(tile_side * t.width, width - a.x);
        const std::uint64_t top = tile_side * t.y;
        const std::uint64_t span = std::min(tile_side * t.height, height - top);
        // `first == span` stands for no flagged row found yet. Flagged rows 5 and 9 of a tile give
        // y = top + 5 and height 5.
        std::uint64_t first = span;
        std::uint64_t last = 0;
        for (std::uint64_t k = 0; k < span; ++k) {
            if (rows[top + k]) {
                if (first == span) {
                    first = k;
                }
                last = k;
            }
        }
        if (first == span) {
            a.y = top;
            a.height = span;
        } else {
            a.y = top + first;
            a.height = last - first + 1;
        }
        out.push_back(a);
    }
    std::fill(rows.begin(), rows.end(), 0);
    return out;
}

}  // namespace gateway::screen
