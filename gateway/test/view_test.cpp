// The scaled view: when a copy is kept and its size, what a size change
// sends, the one-pixel margin of shrinking and the averages.

#include "view.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::ScaledSize;
using gateway::View;
using gateway::screen::Area;
using gateway::screen::Screen;

TEST(ScaledView, ScalesLargerDesktopsDown) {
    EXPECT_EQ(gateway::scaled_size(1920, 1080, 1280, 1024), (ScaledSize{1280, 720}));
    EXPECT_FALSE(gateway::scaled_size(1920, 1080, 1920, 1200));
    EXPECT_EQ(gateway::scaled_size(3840, 2160, 1, 1), (ScaledSize{1, 1}));
    auto device = Screen::make(1920, 1080);
    View v(0, 0);
    EXPECT_EQ(v.client_width(), 1u);
    v.start_again(*device);
    ASSERT_TRUE(v.shrunk());
    EXPECT_EQ(v.shrunk()->width, 1u);
}

TEST(ScaledView, StartsAgainOnlyWhenTheScaleChanges) {
    auto device = Screen::make(1920, 1080);
    View v(1280, 1024);
    v.start_again(*device);
    auto [first, changes] = v.take_changes(*device);
    EXPECT_EQ(first->width, 1280u);
    EXPECT_TRUE(changes.fresh);
    EXPECT_FALSE(v.has_changes(*device));
    // Taller only: the scaled size stays, nothing to send.
    v.set_client(1280, 1100, *device);
    EXPECT_FALSE(v.has_changes(*device));
    // Wide enough: the copy goes and the whole desktop is sent fresh.
    v.set_client(1920, 1200, *device);
    EXPECT_TRUE(v.has_changes(*device));
    auto [drawn, full] = v.take_changes(*device);
    EXPECT_EQ(drawn, &*device);
    EXPECT_TRUE(full.fresh);
    EXPECT_FALSE(v.shrunk());
}

TEST(ScaledView, ShrinksWithAOnePixelMargin) {
    auto device = Screen::make(64, 64);
    auto half = Screen::make(32, 32);
    ASSERT_TRUE(device && half);
    half->take_changes();
    std::vector<std::uint8_t> px = {255, 255, 255};
    ASSERT_TRUE(device->write(Area{0, 0, 1, 1}, px));
    ASSERT_TRUE(gateway::shrink(*device, Area{0, 0, 1, 1}, *half));
    auto a = half->take_changes();
    ASSERT_EQ(a.areas.size(), 1u);
    EXPECT_EQ(a.areas[0], (Area{0, 0, 32, 1}));  // whole tiles across, rows trimmed
    EXPECT_EQ(half->pixels[0], 63);              // 255 / 4, rounded down
    ASSERT_TRUE(device->write(Area{1, 1, 1, 1}, px));
    ASSERT_TRUE(gateway::shrink(*device, Area{1, 1, 1, 1}, *half));
    // Target pixels (0,0) to (1,1) are computed again; only (0,0) changed.
    EXPECT_EQ(half->pixels[0], 127);
}

}  // namespace
