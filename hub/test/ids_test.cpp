/*
 * Checks how ids are made, read, printed and hashed, using DeviceId, CheckId and SiteId in turn.
 */
#include "ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace hub::ids {
namespace {

TEST(Ids, MadeOneAfterAnotherSortInTheOrderMade) {
    std::vector<DeviceId> made;
    for (int i = 0; i < 5000; ++i) {
        made.push_back(DeviceId::make());
    }
    for (std::size_t i = 1; i < made.size(); ++i) {
        // Version 7 ids made in the same millisecond share their leading timestamp, so the strict
        // order must hold in the later bytes too. It also rules out duplicates.
        ASSERT_LT(made[i - 1].bytes, made[i].bytes) << i;
    }
    auto first = made.front().bytes;
    // The version is the high half of byte 6 and the variant the top two bits of byte 8: in the id
    // spelled out in the next test, 0x7d >> 4 is 7 and 0x9f & 0xC0 is 0x80.
    EXPECT_EQ(first[6] >> 4, 7);       // version 7
    EXPECT_EQ(first[8] & 0xC0, 0x80);  // RFC variant
}

TEST(Ids, EveryAcceptedSpellingReadsAsTheSameValue) {
    const std::string canonical = "0190f3a2-7b4c-7d8e-9f01-23456789abcd";
    const std::string spellings[] = {
        canonical,
        "0190F3A2-7B4C-7D8E-9F01-23456789ABCD",
        "{0190f3a2-7b4c-7d8e-9f01-23456789abcd}",
        "urn:uuid:0190f3a2-7b4c-7d8e-9f01-23456789abcd",
        "0190f3a27b4c7d8e9f0123456789abcd",
    };
    for (const auto& s : spellings) {
        auto id = CheckId::parse(s);
        ASSERT_TRUE(id) << s;
        // Whatever the case, braces, prefix or missing hyphens read, printing gives lower case
        // with hyphens.
        EXPECT_EQ(id->to_string(), canonical) << s;
    }
}

TEST(Ids, RefusesMalformedText) {
    const std::string bad[] = {
        "0190f3a2-7b4c-7d8e-9f01-23456789abc",    // one digit short
        "0190f3a2-7b4c-7d8e-9f01-23456789abcg",   // not a digit
        "0190f3a27-b4c-7d8e-9f01-23456789abcd",   // hyphen misplaced
        " 0190f3a2-7b4c-7d8e-9f01-23456789abcd",  // space
        "(0190f3a2-7b4c-7d8e-9f01-23456789abcd)",
        "urn:uid:0190f3a2-7b4c-7d8e-9f01-23456789abcd-",
        "",
    };
    for (const auto& s : bad) {
        auto id = DeviceId::parse(s);
        ASSERT_FALSE(id) << s;
        EXPECT_EQ(display(id.error()), "not a valid id");
    }
}

TEST(Ids, ServeAsHashKeys) {
    std::unordered_set<SiteId> set;
    auto a = SiteId::make();
    set.insert(a);
    set.insert(a);
    set.insert(SiteId::make());
    // The repeated insert of `a` adds nothing, so three inserts leave two ids.
    EXPECT_EQ(set.size(), 2u);
    static_assert(!std::is_convertible_v<SiteId, DeviceId>);
}

}  // namespace
}  // namespace hub::ids
