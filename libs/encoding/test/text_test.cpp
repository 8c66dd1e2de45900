#include "encoding/text.hpp"

#include <gtest/gtest.h>

namespace encoding::text {
namespace {

TEST(Clean, DropsHiddenCharactersAndCountsOnlyWhatIsKept) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string want;
    } cases[] = {
        {"a\nb\tc\u200Dd", 100, "abcd"},
        // A family emoji comes apart into its members.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 100, "\U0001F468\U0001F469\U0001F467"},
        {"abcde", 3, "abc"},
        {"\u200Ba\u200Bb\u200Bc\u200Bd", 3, "abc"},
        {"abc", 0, ""},
        {"caf\u00E9 \u00A0x", 100, "caf\u00E9 \u00A0x"},
        {"tag\U000E0041s", 100, "tags"},
        {"\xFFok", 100, "\uFFFDok"},  // a stray byte is replaced, not passed on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean(c.in, c.limit), c.want) << c.in;
    }
}

TEST(IsPlain, RefusesHiddenCharacters) {
    for (const char* hidden : {"a\u202Eb", "\uFEFFx", "soft\u00ADhyphen", "tag\U000E0020",
                               "line\u2028sep", "tab\there", "\x7F", "bad\xC3"}) {
        EXPECT_FALSE(is_plain(hidden)) << hidden;
    }
    for (const char* plain : {"", "plain text", "no\u00A0break", "\u00C5ngstr\u00F6m",
                              "\u4E2D\u6587", "variation\uFE0F"}) {
        EXPECT_TRUE(is_plain(plain)) << plain;
    }
}

// Long ASCII runs are read a word at a time: a fault just past one, or
// straddling its end, is still found.
TEST(IsUtf8, FindsFaultsAnywhereInLongAsciiRuns) {
    const std::string run(21, 'a');
    struct Case {
        std::string text;
        bool utf8;
    } cases[] = {
        {"", true},
        {run, true},
        {run + "\u00E9" + run + "\U0001F600", true},
        {run + "\xFF", false},
        {run + "\xC3", false},
        {std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b'), true},
        {std::string(7, 'a') + "\xC0\x80" + run, false},
        {std::string(8, 'a') + "\xED\xA0\x80", false},
        {std::string(16, 'a') + "\xF4\x90\x80\x80", false},
        {std::string(1000000, 'x'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.text), c.utf8) << c.text.size();
    }
}

}  // namespace
}  // namespace encoding::text
