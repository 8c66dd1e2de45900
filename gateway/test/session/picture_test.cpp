// The session picture: the client sizes it takes, pointer positions mapped
// onto the device's pixels, and no frame time before the first frame.

#include "session/picture.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::session::Pacing;
using gateway::session::Picture;

TEST(SessionPicture, ClampsTheClientSizeAndRefusesBadScreens) {
    EXPECT_FALSE(Picture::make(0, 10, 800, 600, false, Pacing{}));
    EXPECT_FALSE(Picture::make(10, 8193, 800, 600, false, Pacing{}));
    auto tiny = Picture::make(100, 100, 0, 0, false, Pacing{});
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->view().client_width(), 1u);
    ASSERT_TRUE(tiny->view().shrunk());
    EXPECT_EQ(tiny->view().shrunk()->width, 1u);
    auto huge = Picture::make(100, 100, 10000, 10000, false, Pacing{});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->view().client_width(), 8192u);
    EXPECT_FALSE(huge->view().shrunk());
    // Nothing has been sent yet: no frame is being held back.
    EXPECT_FALSE(huge->due());
}

TEST(SessionPicture, MapsPointerPositionsOntoTheDevice) {
    struct Case {
        std::uint64_t device_w, device_h;
        std::uint32_t client_w, client_h;
        std::uint32_t x, y;
        std::uint16_t want_x, want_y;
    };
    const std::vector<Case> cases = {
        {3840, 2160, 1920, 1080, 1919, 1079, 3839, 2159},
        {3840, 2160, 1920, 1080, 0, 0, 1, 1},
        {3840, 2160, 1920, 1080, 100000, 100000, 3839, 2159},
        {800, 600, 1920, 1080, 10, 20, 10, 20},        // fits: one to one
        {800, 600, 1920, 1080, 5000, 5000, 799, 599},  // far outside: the last pixel
        {8192, 8192, 100, 100, 99, 99, 8151, 8151},    // the middle of the last client pixel
    };
    for (const auto& c : cases) {
        auto p = Picture::make(c.device_w, c.device_h, c.client_w, c.client_h, false, Pacing{});
        ASSERT_TRUE(p);
        const auto [x, y] = p->to_device(c.x, c.y);
        EXPECT_EQ(x, c.want_x) << c.device_w << " " << c.x;
        EXPECT_EQ(y, c.want_y) << c.device_h << " " << c.y;
    }
}

}  // namespace
