// The keysym translation: scancodes where the US layout gives the same
// character under the held modifiers, Unicode otherwise, releases matching
// their presses, and the pointer's buttons and wheel.

#include "rdp/keys.hpp"

#include <gtest/gtest.h>

#include "rdp/pointer.hpp"

namespace {

using namespace gateway::rdp::keys;
using gateway::rdp::pointer::Button;
using gateway::rdp::pointer::flags;
using gateway::rdp::pointer::Move;
using gateway::rdp::pointer::Pointer;
using gateway::rdp::pointer::PointerEvent;
using gateway::rdp::pointer::Wheel;

ScancodeEvent sc(std::uint8_t code, bool pressed, bool extended = false) {
    return {code, extended, pressed};
}
UnicodeEvent uc(std::uint16_t unit, bool pressed) {
    return {unit, pressed};
}

TEST(RdpKeys, TranslatesKeysymsAsTheTableSays) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> held;  // pressed first
        std::uint32_t keysym;
        std::vector<KeyEvent> press;
    };
    const Case cases[] = {
        {"a alone", {}, 0x61, {sc(0x1E, true)}},
        {"! with Shift", {0xFFE1}, 0x21, {sc(0x02, true)}},
        {"! without Shift", {}, 0x21, {uc(0x21, true)}},
        {"a with Shift alone", {0xFFE1}, 0x61, {uc(0x61, true)}},
        {"a with Control and Shift", {0xFFE3, 0xFFE1}, 0x61, {sc(0x1E, true)}},
        {"A with Control and Shift", {0xFFE3, 0xFFE1}, 0x41, {sc(0x1E, true)}},
        {"e acute", {}, 0xE9, {uc(0x00E9, true)}},
        {"smiling face", {}, 0x100263A, {uc(0x263A, true)}},
        {"grinning face", {}, 0x101F600, {uc(0xD83D, true), uc(0xDE00, true)}},
        {"Caps_Lock", {}, 0xFFE5, {}},
        {"Num_Lock", {}, 0xFF7F, {}},
        {"a dead key", {}, 0xFE51, {}},
        {"Right", {}, 0xFF53, {sc(0x4D, true, true)}},
        {"KP_Enter", {}, 0xFF8D, {sc(0x1C, true, true)}},
        {"Return", {}, 0xFF0D, {sc(0x1C, true)}},
        {"space", {}, 0x20, {sc(0x39, true)}},
        {"a control character", {}, 0x1000007, {}},
        {"a surrogate", {}, 0x100D800, {}},
        {"F12", {}, 0xFFC9, {sc(0x58, true)}},
        {"backslash", {}, 0x5C, {sc(0x2B, true)}},
        {"tilde with Shift", {0xFFE2}, 0x7E, {sc(0x29, true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Keyboard k;
        for (auto h : c.held) {
            k.key(h, true);
        }
        EXPECT_EQ(k.key(c.keysym, true), c.press);
    }
}

TEST(RdpKeys, AReleaseMatchesItsPressWhateverTheModifiersDid) {
    Keyboard k;
    EXPECT_EQ(k.key(0xFFE1, true), std::vector<KeyEvent>{sc(0x2A, true)});
    EXPECT_EQ(k.key(0x21, true), std::vector<KeyEvent>{sc(0x02, true)});
    EXPECT_EQ(k.key(0xFFE1, false), std::vector<KeyEvent>{sc(0x2A, false)});
    EXPECT_EQ(k.key(0x21, false), std::vector<KeyEvent>{sc(0x02, false)});
    // Without Shift "!" goes as Unicode, down and up.
    EXPECT_EQ(k.key(0x21, true), std::vector<KeyEvent>{uc(0x21, true)});
    EXPECT_EQ(k.key(0x21, false), std::vector<KeyEvent>{uc(0x21, false)});
    EXPECT_EQ(k.held(), 0u);
}

TEST(RdpKeys, RemembersThirtyTwoHeldKeysAndReleasesThemAll) {
    Keyboard k;
    for (std::uint32_t i = 0; i < 32; ++i) {
        k.key(0x1000100 + i, true);
    }
    EXPECT_EQ(k.held(), 32u);
    // The 33rd is sent but not remembered: its release is mapped afresh.
    k.key(0xFFE1, true);
    EXPECT_EQ(k.held(), 32u);
    EXPECT_EQ(k.key(0x21, true), std::vector<KeyEvent>{uc(0x21, true)});
    EXPECT_EQ(k.key(0xFFE1, false), std::vector<KeyEvent>{sc(0x2A, false)});
    const auto released = k.release_all();
    ASSERT_EQ(released.size(), 32u);
    EXPECT_EQ(released.front(), KeyEvent(uc(0x100, false)));
    EXPECT_EQ(k.held(), 0u);
    EXPECT_TRUE(k.release_all().empty());
}

TEST(RdpPointer, ButtonsAndWheelFromTheMask) {
    Pointer p;
    EXPECT_EQ(p.moved(1), (std::vector<PointerEvent>{Move{}, Button{0, true}}));
    EXPECT_EQ(p.moved(0), (std::vector<PointerEvent>{Move{}, Button{0, false}}));
    EXPECT_EQ(p.moved(8), (std::vector<PointerEvent>{Move{}, Wheel{120}}));
    EXPECT_EQ(p.moved(0), (std::vector<PointerEvent>{Move{}}));
    EXPECT_EQ(p.moved(16 | 4 | 2),
              (std::vector<PointerEvent>{Move{}, Button{1, true}, Button{2, true}, Wheel{-120}}));

    EXPECT_EQ(flags(Move{}), 0x0800);
    EXPECT_EQ(flags(Button{0, true}), 0x9000);
    EXPECT_EQ(flags(Button{1, false}), 0x4000);
    EXPECT_EQ(flags(Button{2, true}), 0xA000);
    EXPECT_EQ(flags(Wheel{120}), 0x0278);
    EXPECT_EQ(flags(Wheel{-120}), 0x0388);
}

}  // namespace
