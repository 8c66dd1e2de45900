// Drawing batches: their order, fills, palette and true-colour PNGs, JPEG
// for noisy areas, base64 pieces, joining, and the pacing of frames.

#include "frames/frames.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <random>

#include "base64.hpp"
#include "frames/pacing.hpp"
#include "frames/palette.hpp"
#include "guac_protocol/decoder.hpp"

namespace {

using gateway::frames::Indexed;
using gateway::frames::Pacing;
using gateway::screen::Area;
using gateway::screen::Changes;
using gateway::screen::Screen;
using guac_protocol::Instruction;
using namespace std::chrono_literals;

// A screen whose area `a` holds `colours` distinct colours (at random
// places) and black elsewhere.
Screen with_colours(std::uint64_t w, std::uint64_t h, std::size_t colours, std::uint32_t seed = 1,
                    std::size_t run = 1) {
    auto s = Screen::make(w, h);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(w * h * 3);
    for (std::size_t i = 0; i < w * h; ++i) {
        const std::uint32_t c = colours == 0 ? static_cast<std::uint32_t>(rng())
                                             : static_cast<std::uint32_t>(i / run % colours);
        px[i * 3] = static_cast<std::uint8_t>(c);
        px[i * 3 + 1] = static_cast<std::uint8_t>(c >> 8);
        px[i * 3 + 2] = static_cast<std::uint8_t>(c >> 16);
    }
    EXPECT_TRUE(s->write(Area{0, 0, w, h}, px));
    return std::move(*s);
}

// The image that a batch's img/blob/end carries.
struct Image {
    std::string mimetype;
    std::string bytes;
};

std::vector<Image> images(const std::vector<Instruction>& batch) {
    std::vector<Image> out;
    for (const auto& in : batch) {
        if (in.opcode == "img") {
            out.push_back(Image{in.args[3], {}});
        } else if (in.opcode == "blob") {
            EXPECT_TRUE(gateway::base64::decode_into(in.args[1], out.back().bytes));
        }
    }
    return out;
}

// The IHDR's bit depth and colour type of a PNG.
std::pair<int, int> png_kind(const std::string& png) {
    EXPECT_GT(png.size(), 26u);
    return {static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

Changes all_of(Screen& s) {
    return s.take_changes();
}

TEST(FrameBatches, StartsAFreshBatchWithItsSizeAndEndsWithSync) {
    auto s = Screen::make(40, 20);
    auto batch = gateway::frames::frame(*s, all_of(*s), false, 7);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 4u);
    EXPECT_EQ((*batch)[0], (Instruction{"size", {"0", "40", "20"}}));
    EXPECT_EQ((*batch)[1], (Instruction{"rect", {"0", "0", "0", "40", "20"}}));
    EXPECT_EQ((*batch)[2], (Instruction{"cfill", {"14", "0", "0", "0", "0", "255"}}));
    EXPECT_EQ((*batch)[3], (Instruction{"sync", {"7"}}));
    // Moves come before pixels.
    s->take_changes();
    ASSERT_TRUE(s->move_area(Area{0, 0, 4, 4}, 10, 10));
    auto moved = gateway::frames::frame(*s, s->take_changes(), false, 8);
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)[0], (Instruction{"copy", {"0", "0", "0", "4", "4", "14", "0", "10", "10"}}));
}

TEST(FrameBatches, ChoosesTheImageKindByColoursAndNoise) {
    struct Case {
        std::string name;
        std::uint64_t w, h;
        std::size_t colours;  // 0: noise
        bool jpeg;
        std::string mimetype;
        std::pair<int, int> png;  // depth, colour type
        std::size_t run = 1;      // pixels of one colour side by side
    };
    const std::vector<Case> cases = {
        {"2 colours", 64, 64, 2, true, "image/png", {1, 3}},
        {"16 colours", 64, 64, 16, true, "image/png", {4, 3}},
        {"256 colours", 64, 64, 256, true, "image/png", {8, 3}},
        {"257 colours, no JPEG", 64, 64, 257, false, "image/png", {8, 2}},
        {"noise 64x64", 64, 64, 0, true, "image/jpeg", {}},
        {"noise 63x64", 63, 64, 0, true, "image/png", {8, 2}},
        {"257 smooth colours", 257, 64, 257, true, "image/png", {8, 2}, 16},
    };
    for (const auto& c : cases) {
        auto s = with_colours(c.w, c.h, c.colours, 1, c.run);
        std::vector<Instruction> out;
        ASSERT_TRUE(gateway::frames::draw(s, Area{0, 0, c.w, c.h}, c.jpeg, out)) << c.name;
        auto got = images(out);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].mimetype, c.mimetype) << c.name;
        if (c.mimetype == "image/png") {
            EXPECT_EQ(png_kind(got[0].bytes), c.png) << c.name;
        } else {
            EXPECT_EQ(got[0].bytes.substr(0, 2), "\xFF\xD8") << c.name;
        }
    }
}

TEST(FrameBatches, PacksPaletteIndicesByDepth) {
    // Two colours, 9 pixels a row: 2 bytes a row, the ninth in the top bit.
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 9; ++x) {
            const std::uint8_t v = (x == 8 || x == 0) ? 255 : 0;
            px.insert(px.end(), {v, v, v});
        }
    }
    auto ix = Indexed::of(px, 9);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->depth, 1);
    EXPECT_EQ(ix->palette, (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}));
    EXPECT_EQ(ix->packed, (std::vector<std::uint8_t>{0x7F, 0x00, 0x7F, 0x00}));
}

TEST(FrameBatches, SendsImagesIn6048BytePieces) {
    // A true-colour PNG of noise is large enough to need several pieces.
    auto s = with_colours(200, 200, 0, 3);
    std::vector<Instruction> out;
    ASSERT_TRUE(gateway::frames::draw(s, Area{0, 0, 200, 200}, false, out));
    ASSERT_GT(out.size(), 3u);
    std::size_t total = 0;
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        ASSERT_EQ(out[i].opcode, "blob");
        std::string bytes;
        ASSERT_TRUE(gateway::base64::decode_into(out[i].args[1], bytes));
        if (i + 2 < out.size()) {
            EXPECT_EQ(out[i].args[1].size(), 8064u);
        }
        total += bytes.size();
    }
    EXPECT_EQ(out.back(), (Instruction{"end", {"0"}}));
    EXPECT_EQ(total, images(out)[0].bytes.size());
    // A full piece's blob stays under the 8,192 bytes the hub's decoder
    // takes in one instruction.
    const auto full = guac_protocol::encode(
        Instruction{"blob", {"0", gateway::base64::encode(std::string(6048, 'x'))}});
    EXPECT_EQ(full.size(), 8081u);
    EXPECT_LE(full.size(), guac_protocol::max_instruction_bytes);
    // A 6,049-byte image: a full piece, then one of 4 characters.
    EXPECT_EQ(gateway::base64::encode(std::string(6048, 'x')).size(), 8064u);
    EXPECT_EQ(gateway::base64::encode(std::string(1, 'x')), "eA==");
}

TEST(FrameBatches, JoinsAreasThatWasteLittle) {
    using gateway::frames::joined;
    EXPECT_EQ(joined({Area{0, 0, 32, 32}, Area{32, 0, 32, 32}}),
              (std::vector<Area>{Area{0, 0, 64, 32}}));
    EXPECT_EQ(joined({Area{0, 0, 10, 10}, Area{500, 500, 10, 10}}).size(), 2u);
}

TEST(FrameBatches, PacesFramesByAnswersAndInterval) {
    Pacing p(2, 33ms);
    auto first = p.send(5ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 5u);
    EXPECT_FALSE(p.send(20ms));  // within 33 ms
    auto second = p.send(40ms);
    ASSERT_TRUE(second);
    EXPECT_FALSE(p.send(10s));  // two unanswered
    EXPECT_EQ(p.answered("+5"), 5u);
    EXPECT_FALSE(p.answered(" 5"));
    EXPECT_FALSE(p.answered(""));
    EXPECT_FALSE(p.answered("abc"));
    EXPECT_FALSE(p.answered("-1"));
    EXPECT_EQ(p.in_flight(), 1u);
    EXPECT_TRUE(p.send(10s));
    // A limit of 0 counts as 1; stamps strictly increase within a millisecond.
    Pacing q(0, 0ms);
    EXPECT_EQ(q.send(0ms), 1u);
    EXPECT_FALSE(q.send(0ms));
    ASSERT_TRUE(q.answered("1"));
    EXPECT_EQ(q.send(0ms), 2u);
}

}  // namespace
