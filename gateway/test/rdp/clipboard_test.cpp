// The clipboard decisions under the copy and paste switches, and the
// CF_UNICODETEXT form with its limits.

#include "rdp/clipboard.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gateway::rdp::clipboard;

TEST(RdpClipboard, RepliesUnderTheSwitches) {
    const std::optional<std::string> pending = "pasted";
    const std::optional<std::string> none;
    auto offered = [](const ClipboardReply& r) {
        auto* o = std::get_if<OfferText>(&r);
        return o && o->available;
    };
    EXPECT_TRUE(offered(reply(WhatIsThere{}, true, true, pending)));
    EXPECT_FALSE(offered(reply(WhatIsThere{}, true, true, none)));
    EXPECT_FALSE(offered(reply(WhatIsThere{}, true, false, pending)));
    EXPECT_TRUE(std::holds_alternative<OfferText>(reply(WhatIsThere{}, true, false, pending)));

    EXPECT_TRUE(std::holds_alternative<AskForText>(reply(CopiedText{}, true, false, none)));
    EXPECT_TRUE(std::holds_alternative<NoReply>(reply(CopiedText{}, false, true, none)));

    auto given = [](const ClipboardReply& r) { return std::get<GiveText>(r).text; };
    EXPECT_EQ(given(reply(WantsText{}, false, true, pending)), pending);
    EXPECT_EQ(given(reply(WantsText{}, true, false, pending)), std::nullopt);
    EXPECT_EQ(given(reply(WantsText{}, true, true, none)), std::nullopt);

    auto copied = reply(Text{"device"}, true, false, none);
    ASSERT_TRUE(std::holds_alternative<CopyToHub>(copied));
    EXPECT_EQ(std::get<CopyToHub>(copied).text, "device");
    EXPECT_TRUE(std::holds_alternative<NoReply>(reply(Text{"device"}, false, true, none)));
}

std::vector<std::uint8_t> utf16(std::initializer_list<std::uint16_t> units) {
    std::vector<std::uint8_t> out;
    for (auto u : units) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

TEST(RdpClipboard, DecodesUnicodeTextAndRefusesWhatIsNot) {
    EXPECT_EQ(decode(utf16({'h', 0xE9, 0x263A, 0xD83D, 0xDE00, 0, 'x'})),
              "h\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80");
    EXPECT_EQ(decode(utf16({'a', 'b'})), "ab");  // no terminating zero
    EXPECT_EQ(decode({}), "");
    EXPECT_EQ(decode(utf16({0xD83D})), std::nullopt);       // a lone high surrogate
    EXPECT_EQ(decode(utf16({0xDE00, 'a'})), std::nullopt);  // a lone low surrogate
    EXPECT_EQ(decode(utf16({0xD83D, 'a'})), std::nullopt);  // high then no low
    std::vector<std::uint8_t> big(max_data_bytes + 2, 'a');
    EXPECT_EQ(decode(big), std::nullopt);
    // 1,500,000 characters fit the data limit in UTF-16 and are still too long.
    std::vector<std::uint8_t> long_text;
    for (int i = 0; i < 1000000; ++i) {
        long_text.push_back('a');
        long_text.push_back(0);
    }
    EXPECT_EQ(decode(long_text)->size(), 1000000u);
    for (int i = 0; i < 48577; ++i) {
        long_text.push_back('a');
        long_text.push_back(0);
    }
    EXPECT_EQ(decode(long_text), std::nullopt);
}

TEST(RdpClipboard, EncodesTextWithItsTerminatingZero) {
    EXPECT_EQ(encode("h\xC3\xA9\xF0\x9F\x98\x80"), utf16({'h', 0xE9, 0xD83D, 0xDE00, 0}));
    EXPECT_EQ(encode(""), utf16({0}));
    EXPECT_EQ(decode(encode("round \xE2\x98\xBA trip")), "round \xE2\x98\xBA trip");
}

TEST(RdpClipboard, KeepsTheFirstSixteenNotices) {
    ClipboardNotes notes;
    for (int i = 0; i < 17; ++i) {
        notes.add(Text{std::to_string(i)});
    }
    auto taken = notes.take();
    ASSERT_EQ(taken.size(), 16u);
    EXPECT_EQ(std::get<Text>(taken.back()).text, "15");
    EXPECT_TRUE(notes.take().empty());
}

}  // namespace
