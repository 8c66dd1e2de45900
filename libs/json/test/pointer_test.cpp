// JSON Pointer lookups over one document: arrays, escaped keys and the
// places where nothing is found.

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

TEST(JsonPointer, FindsValuesAndNothingWhereThereIsNone) {
    auto doc = json::parse(R"({"a":[10,{"b":"x"}],"~k":1,"/k":2,"a/b":3,"m~n":4,"~1":5,"":6,
                               "01":7,"n":null})");
    ASSERT_TRUE(doc);
    struct Case {
        const char* pointer;
        const char* found;  // compact JSON of the value, or nullptr for none
    };
    const Case cases[] = {
        {"", nullptr},  // whole document, checked below
        {"/a/0", "10"},
        {"/a/1/b", "\"x\""},
        {"/~0k", "1"},
        {"/~1k", "2"},
        {"/a~1b", "3"},
        {"/m~0n", "4"},
        {"/~01", "5"},  // "~0" first read as "~", so not "/"
        {"/", "6"},
        {"/01", "7"},  // a key, not an index, in an object
        {"/n", "null"},
        {"/a/-", nullptr},
        {"/a/01", nullptr},
        {"/a/2", nullptr},
        {"/a/99999999999999999999999", nullptr},
        {"/a/-1", nullptr},
        {"/a/0/z", nullptr},
        {"/a/1/b/0", nullptr},
        {"/missing", nullptr},
        {"/a/", nullptr},
    };
    for (const auto& c : cases) {
        const json::Value* v = json::find(*doc, c.pointer);
        if (std::string_view(c.pointer).empty()) {
            EXPECT_EQ(v, &*doc);
        } else if (c.found) {
            ASSERT_NE(v, nullptr) << c.pointer;
            EXPECT_EQ(json::write(*v), c.found) << c.pointer;
        } else {
            EXPECT_EQ(v, nullptr) << c.pointer;
        }
    }
}

TEST(JsonPointer, RefusesTextsThatAreNoPointer) {
    for (const char* text : {"a/b", "/a~2", "/a~", "~0", "#/a"}) {
        EXPECT_FALSE(json::is_pointer(text)) << text;
        EXPECT_EQ(json::find(json::Value(json::Object{}), text), nullptr) << text;
    }
    for (const char* text : {"", "/", "/a~1b", "//", "/~0~1"}) {
        EXPECT_TRUE(json::is_pointer(text)) << text;
    }
}

}  // namespace
