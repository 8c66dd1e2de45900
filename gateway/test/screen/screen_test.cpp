// The screen copy: refused sizes and writes, tile and row marks, the areas
// taken from them, moves and the scroll detection.

#include "screen/screen.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "screen/scrolling.hpp"

namespace gateway::screen {

// A refused write reads as its name in a test's report.
void PrintTo(WriteError error, std::ostream* os) {
    *os << (error == WriteError::OutOfBounds ? "OutOfBounds" : "WrongLength");
}

}  // namespace gateway::screen

namespace {

// How a write was refused, or nothing when it was not.
std::optional<gateway::screen::WriteError> failed_with(
    const std::expected<void, gateway::screen::WriteError>& written) {
    return written ? std::nullopt : std::optional(written.error());
}

using gateway::screen::Area;
using gateway::screen::Screen;

std::vector<std::uint8_t> solid(std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t i = 0; i < w * h; ++i) {
        out.insert(out.end(), {r, g, b});
    }
    return out;
}

Screen taken(std::uint64_t w, std::uint64_t h) {
    auto s = Screen::make(w, h);
    EXPECT_TRUE(s);
    s->take_changes();
    return std::move(*s);
}

TEST(ScreenCopy, RefusesSizesOutsideTheRange) {
    EXPECT_FALSE(Screen::make(0, 10));
    EXPECT_FALSE(Screen::make(10, 8193));
    auto big = Screen::make(8192, 8192);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->changed.columns, 256u);
    EXPECT_EQ(big->changed.tiles.size(), 256u * 256u);
    EXPECT_TRUE(big->fresh);
    auto c = big->take_changes();
    EXPECT_TRUE(c.fresh);
    ASSERT_EQ(c.areas.size(), 1u);
    EXPECT_EQ(c.areas[0], (Area{0, 0, 8192, 8192}));
}

TEST(ScreenCopy, MarksOnlyWhatChanged) {
    auto s = taken(33, 40);
    EXPECT_EQ(s.changed.columns, 2u);
    ASSERT_TRUE(s.write(Area{32, 5, 1, 1}, solid(1, 1, 9, 9, 9)));
    EXPECT_FALSE(s.changed.tiles[0]);
    EXPECT_TRUE(s.changed.tiles[1]);
    auto c = s.take_changes();
    ASSERT_EQ(c.areas.size(), 1u);
    EXPECT_EQ(c.areas[0], (Area{32, 5, 1, 1}));
    // The same pixel again marks nothing.
    ASSERT_TRUE(s.write(Area{32, 5, 1, 1}, solid(1, 1, 9, 9, 9)));
    EXPECT_TRUE(s.take_changes().areas.empty());
}

TEST(ScreenCopy, RefusesWritesOutsideOrOfTheWrongLength) {
    auto s = taken(64, 64);
    EXPECT_TRUE(s.write(Area{62, 62, 2, 2}, solid(2, 2, 1, 1, 1)));
    EXPECT_EQ(failed_with(s.write(Area{63, 62, 2, 2}, solid(2, 2, 1, 1, 1))),
              gateway::screen::WriteError::OutOfBounds);
    EXPECT_EQ(failed_with(s.write(Area{UINT64_MAX, 0, 2, 2}, solid(2, 2, 1, 1, 1))),
              gateway::screen::WriteError::OutOfBounds);
    auto short_by_one = solid(2, 2, 1, 1, 1);
    short_by_one.pop_back();
    EXPECT_EQ(failed_with(s.write(Area{0, 0, 2, 2}, short_by_one)),
              gateway::screen::WriteError::WrongLength);
    EXPECT_TRUE(s.write(Area{5, 5, 0, 3}, {}));
}

TEST(ScreenCopy, JoinsTilesIntoAreas) {
    auto s = taken(128, 128);
    // Two tiles one above the other in column 1: one area two tiles high.
    ASSERT_TRUE(s.write(Area{32, 0, 1, 1}, solid(1, 1, 5, 5, 5)));
    ASSERT_TRUE(s.write(Area{32, 63, 1, 1}, solid(1, 1, 5, 5, 5)));
    auto c = s.take_changes();
    ASSERT_EQ(c.areas.size(), 1u);
    EXPECT_EQ(c.areas[0], (Area{32, 0, 32, 64}));
    // A run of 2 tiles above a run of 3 from the same column: two areas.
    ASSERT_TRUE(s.write(Area{0, 10, 64, 1}, solid(64, 1, 5, 5, 5)));
    ASSERT_TRUE(s.write(Area{0, 40, 96, 1}, solid(96, 1, 5, 5, 5)));
    auto d = s.take_changes();
    ASSERT_EQ(d.areas.size(), 2u);
    EXPECT_EQ(d.areas[0], (Area{0, 10, 64, 1}));
    EXPECT_EQ(d.areas[1], (Area{0, 40, 96, 1}));
}

TEST(ScreenCopy, ResizesOnlyToANewSize) {
    auto s = taken(64, 64);
    ASSERT_TRUE(s.write(Area{0, 0, 1, 1}, solid(1, 1, 7, 7, 7)));
    EXPECT_TRUE(s.resize(64, 64));
    EXPECT_EQ(s.pixels[0], 7);
    EXPECT_TRUE(s.changed.tiles[0]);
    EXPECT_FALSE(s.fresh);
    EXPECT_FALSE(s.resize(0, 64));
    EXPECT_EQ(s.width, 64u);
    EXPECT_TRUE(s.resize(100, 50));
    EXPECT_EQ(s.pixels[0], 0);
    EXPECT_TRUE(s.fresh);
    EXPECT_EQ(s.pixels.size(), 100u * 50u * 3u);
}

// Rows whose content is their number, so that shifted rows are found.
std::vector<std::uint8_t> numbered_rows(std::uint64_t w, std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t r = first; r < first + count; ++r) {
        for (std::uint64_t x = 0; x < w; ++x) {
            out.insert(out.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8),
                                   static_cast<std::uint8_t>(x)});
        }
    }
    return out;
}

TEST(ScreenCopy, DetectsAScrollAndRecordsAMove) {
    for (std::uint64_t rows : {100, 47}) {
        auto s = taken(64, 128);
        ASSERT_TRUE(s.write(Area{0, 0, 64, rows}, numbered_rows(64, 1, rows)));
        s.take_changes();
        // Up by 10: old rows 10.. are new rows 0..; the last 10 are new.
        auto next = numbered_rows(64, 11, rows - 10);
        auto fresh = numbered_rows(64, 1000, 10);
        next.insert(next.end(), fresh.begin(), fresh.end());
        ASSERT_TRUE(s.write(Area{0, 0, 64, rows}, next));
        auto c = s.take_changes();
        if (rows == 100) {
            ASSERT_EQ(c.moves.size(), 1u);
            EXPECT_EQ(c.moves[0].from, (Area{0, 10, 64, 90}));
            EXPECT_EQ(c.moves[0].to_y, 0u);
            ASSERT_EQ(c.areas.size(), 1u);
            EXPECT_EQ(c.areas[0], (Area{0, 90, 64, 10}));
        } else {
            EXPECT_TRUE(c.moves.empty());
            ASSERT_EQ(c.areas.size(), 1u);
            EXPECT_EQ(c.areas[0], (Area{0, 0, 64, 47}));
        }
        // Either way the screen holds exactly what was written.
        for (std::uint64_t j = 0; j < rows; ++j) {
            EXPECT_TRUE(std::equal(next.begin() + j * 64 * 3, next.begin() + (j + 1) * 64 * 3,
                                   s.pixels.begin() + j * 64 * 3));
        }
    }
}

TEST(ScreenCopy, WritesMovesAsPixelsPastTheLimitOrFromStaleTiles) {
    auto s = taken(64, 64);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(s.move_area(Area{0, 0, 8, 8}, 8, 8));
    }
    EXPECT_EQ(s.moves.size(), 64u);
    ASSERT_TRUE(s.write(Area{0, 0, 1, 1}, solid(1, 1, 1, 2, 3)));
    s.take_changes();
    ASSERT_TRUE(s.move_area(Area{0, 0, 8, 8}, 8, 8));
    EXPECT_EQ(s.moves.size(), 1u);
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(s.move_area(Area{0, 0, 8, 8}, 16, 16));
    }
    ASSERT_TRUE(s.move_area(Area{0, 0, 8, 8}, 40, 40));
    EXPECT_EQ(s.moves.size(), 64u);
    EXPECT_EQ(s.pixels[(40 * 64 + 40) * 3], 1);
    EXPECT_TRUE(s.changed.any_in(Area{40, 40, 1, 1}));
    EXPECT_FALSE(s.move_area(Area{60, 0, 8, 8}, 0, 0));
}

TEST(ScreenCopy, MarksRowsWithSipHash13) {
    // The same digests as PYTHONHASHSEED=0 python3 -c 'print(hash(b"..."))',
    // whose bytes hash is SipHash-1-3 with a zero key.
    const std::vector<std::string> samples = {"a", "abcdefgh", "row of pixels 0123456789"};
    std::string script = "import sys\n";
    for (const auto& s : samples) {
        script += "print(hash(b'" + s + "') % (1 << 64))\n";
    }
    const std::string command = "PYTHONHASHSEED=0 python3 -c \"" + script + "\"";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (const auto& s : samples) {
        unsigned long long want = 0;
        ASSERT_EQ(std::fscanf(p, "%llu", &want), 1);
        const auto got = gateway::screen::siphash13(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        EXPECT_EQ(got, want) << s;
    }
    ::pclose(p);
}

}  // namespace
