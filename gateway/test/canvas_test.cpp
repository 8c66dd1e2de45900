// The tests' canvas refuses drawing that falls outside it, before or after
// its size came, instead of writing past its pixels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.hpp"
#include "frames/frames.hpp"
#include "support/desktop.hpp"

namespace {

using guac_protocol::Instruction;

// One instruction stream with what the canvas should say to its last one.
struct Case {
    const char* name;
    std::vector<Instruction> before;
    Instruction last;
    bool drawn;
};

// The three instructions of a w x h grey PNG at x, y; its `end` last.
std::vector<Instruction> image_at(int x, int y, std::uint32_t w, std::uint32_t h) {
    const std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 128);
    const auto png = gateway::frames::png_true_colour(rgb, w, h);
    EXPECT_TRUE(png.has_value());
    return {Instruction{"img", {"1", "14", "0", "image/png", std::to_string(x), std::to_string(y)}},
            Instruction{"blob", {"1", gateway::base64::encode(png ? *png : "")}},
            Instruction{"end", {"1"}}};
}

TEST(TestCanvas, DrawsInsideAndRefusesOutside) {
    const Instruction size{"size", {"0", "8", "4"}};
    auto image = [](int x, int y, std::uint32_t w, std::uint32_t h, bool with_size) {
        auto all = image_at(x, y, w, h);
        Instruction end = all.back();
        all.pop_back();
        if (with_size) {
            all.insert(all.begin(), Instruction{"size", {"0", "8", "4"}});
        }
        return std::pair{all, end};
    };
    const auto [no_size, no_size_end] = image(0, 0, 2, 2, false);
    const auto [inside, inside_end] = image(6, 2, 2, 2, true);
    const auto [past, past_end] = image(7, 0, 2, 2, true);
    const Case cases[] = {
        {"an image before the size", no_size, no_size_end, false},
        {"an image in the corner", inside, inside_end, true},
        {"an image past the right edge", past, past_end, false},
        {"a fill before the size",
         {Instruction{"rect", {"0", "0", "0", "1", "1"}}},
         Instruction{"cfill", {"14", "0", "1", "2", "3", "255"}},
         false},
        {"a fill of the whole canvas",
         {size, Instruction{"rect", {"0", "0", "0", "8", "4"}}},
         Instruction{"cfill", {"14", "0", "1", "2", "3", "255"}},
         true},
        {"a fill one row too tall",
         {size, Instruction{"rect", {"0", "0", "0", "8", "5"}}},
         Instruction{"cfill", {"14", "0", "1", "2", "3", "255"}},
         false},
        {"a fill whose width wraps around",
         {size, Instruction{"rect", {"0", "4", "0", "18446744073709551615", "1"}}},
         Instruction{"cfill", {"14", "0", "1", "2", "3", "255"}},
         false},
        {"a copy inside",
         {size},
         Instruction{"copy", {"0", "0", "0", "4", "4", "12", "0", "4", "0"}},
         true},
        {"a copy from past the bottom",
         {size},
         Instruction{"copy", {"0", "0", "1", "4", "4", "12", "0", "4", "0"}},
         false},
        {"a copy to past the right edge",
         {size},
         Instruction{"copy", {"0", "0", "0", "4", "4", "12", "0", "5", "0"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway::testing::Canvas canvas;
        for (const auto& in : c.before) {
            ASSERT_TRUE(canvas.apply(in));
        }
        EXPECT_EQ(canvas.apply(c.last), c.drawn);
    }
}

TEST(TestCanvas, KeepsWhatWasDrawn) {
    gateway::testing::Canvas canvas;
    ASSERT_TRUE(canvas.apply(Instruction{"size", {"0", "8", "4"}}));
    ASSERT_TRUE(canvas.apply(Instruction{"rect", {"0", "2", "1", "1", "1"}}));
    ASSERT_TRUE(canvas.apply(Instruction{"cfill", {"14", "0", "10", "20", "30", "255"}}));
    ASSERT_TRUE(canvas.apply(Instruction{"copy", {"0", "2", "1", "1", "1", "12", "0", "7", "3"}}));
    const auto& image = canvas.image();
    const auto* p = image.rgb.data() + (3 * image.width + 7) * 3;
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{10, 20, 30}));
}

}  // namespace
