// Cleaning and cutting text from outside, and cutting answers to fit.

#include "mcp/untrusted.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "mcp/runner.hpp"

namespace cli::mcp {
namespace {

TEST(Untrusted, CleanDropsInvisibleAndSpacesControls) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\t\n\xc2\x85\xe2\x80\xa8", "    "},  // tab, line feed, U+0085, U+2028
        {"\xe2\x80\x8b", ""},                  // U+200B
        {"a\xc2\xad"
         "b",
         "ab"},                            // U+00AD
        {"\xe2\x81\xa5", "\xe2\x81\xa5"},  // U+2065 is kept
        {"\xef\xbf\xbe", ""},              // U+FFFE
        {"\xf3\xa0\x80\x81x", "x"},        // U+E0001 tag character
        {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
        {"a  b", "a  b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clean(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(is_invisible(0x10fffd));
    EXPECT_TRUE(is_invisible(0x1fffe));
    EXPECT_FALSE(is_invisible(U'a'));
}

// Hidden text shows as escapes; what a person sees, line breaks and broken
// bytes included, is kept or made U+FFFD.
TEST(Untrusted, MarkedShowsWhatAPersonDoesNotSee) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xf3\xa0\x81\x89"
         "b",
         "a<U+E0049>b"},                                     // tag character
        {"\xe2\x80\xaetxt.exe", "<U+202E>txt.exe"},          // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "<U+2066>x<U+2069>"},  // isolates
        {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero<U+200B>width<U+FEFF>"},  // ZWSP, BOM
        {"\xc2\x85\xe2\x80\xa8", "<U+0085><U+2028>"},  // C1 control, separator
        {"\xee\x80\x80", "<U+E000>"},                  // private use
        {"line\n\ttab \xc3\xa4 \xf0\x9f\x98\x80", "line\n\ttab \xc3\xa4 \xf0\x9f\x98\x80"},
        {"<U+200B> as typed", "<U+200B> as typed"},
        {"\xff", "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(marked(c.in), c.out) << c.in;
    }
    EXPECT_EQ(characters("\xc3\xa4\xf0\x9f\x98\x80x\xff"), 4u);
}

TEST(Untrusted, CutCountsCharactersNotBytes) {
    const std::string hundred(100, 'x');
    EXPECT_EQ(cut(hundred, 100), hundred);
    EXPECT_EQ(cut(hundred + "y", 100), hundred + "\xe2\x80\xa6[cut: 1 more characters]");
    std::string wide;
    for (int i = 0; i < 60; ++i) {
        wide += "\xe2\x82\xac";  // 3 bytes each
    }
    EXPECT_EQ(cut(wide, 100), wide);
    EXPECT_EQ(cut(wide, 2), "\xe2\x82\xac\xe2\x82\xac\xe2\x80\xa6[cut: 58 more characters]");
    EXPECT_EQ(trim("\xe3\x80\x80 devices \n"), "devices");
}

// An answer over the size limit loses the tail of its longest list and
// says so; one within it is left alone.
TEST(Fitted, CutsTheLongestListAndSaysSo) {
    json::Object small;
    small.insert("devices", json::Array{json::Value("a")});
    EXPECT_EQ(fitted(small, 100), small);

    json::Array devices;
    for (int i = 0; i < 1000; ++i) {
        devices.push_back(json::Value(std::string(40, 'x')));
    }
    json::Object big;
    big.insert("devices", devices);
    big.insert("sites", json::Array{json::Value("office")});
    big.insert("totalCount", 1000);
    const json::Object cut = fitted(big, 10'000);
    EXPECT_LE(json::write(cut).size(), 10'000u);
    const auto kept = cut.find("devices")->if_array()->size();
    // Nearly as many as fit (each item takes 43 bytes), room left for the note.
    EXPECT_GT(kept, 9'000u / 43);
    EXPECT_EQ(cut.find("sites")->if_array()->size(), 1u);
    EXPECT_EQ(*cut.find("truncated"), json::Value(true));
    const std::string note = *cut.find("note")->if_string();
    EXPECT_NE(note.find(fmt::format("devices holds {} of 1000", kept)), std::string::npos) << note;
}

}  // namespace
}  // namespace cli::mcp
