// The compact writer and the bounded writer for documents that hold secrets.

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

TEST(JsonWrite, WritesCompactlyWithNumbersAsTheirSourceText) {
    auto doc = json::parse(R"( { "b" : 1.50 , "a" : [ true , null , -0 , 1E+2, 0.10e-0 ] ,
                                 "c" : { } , "d" : [ ] } )");
    ASSERT_TRUE(doc);
    // Numbers keep their spelling: 1.50 does not become 1.5, and -0, 1E+2 and 0.10e-0 come back
    // unchanged. Members keep the order they were read in, so "b" stays before "a"; only the
    // whitespace goes.
    EXPECT_EQ(json::write(*doc), R"({"b":1.50,"a":[true,null,-0,1E+2,0.10e-0],"c":{},"d":[]})");
}

TEST(JsonWrite, BuiltValuesWriteAsExpected) {
    json::Object o;
    EXPECT_TRUE(o.insert("type", "icmp"));
    EXPECT_TRUE(o.insert("timeoutMs", std::uint32_t{2000}));
    EXPECT_TRUE(o.insert("offset", -3));
    EXPECT_TRUE(o.insert("price", *json::Number::from_text("1.50")));
    // A repeated key is refused and the first value stays, which is why the text below still says
    // "icmp" and not "tcp".
    EXPECT_FALSE(o.insert("type", "tcp"));
    EXPECT_EQ(json::write(json::Value(std::move(o))),
              R"({"type":"icmp","timeoutMs":2000,"offset":-3,"price":1.50})");
    // Made whole: the members in their order, refused when a key repeats.
    auto whole = json::Object::from_members({{"b", 1}, {"a", 2}, {"c", nullptr}});
    ASSERT_TRUE(whole);
    EXPECT_EQ(json::write(json::Value(std::move(*whole))), R"({"b":1,"a":2,"c":null})");
    EXPECT_FALSE(json::Object::from_members({{"a", 1}, {"b", 2}, {"a", 3}}));
    // Number text must match JSON's number grammar from end to end: no leading zero, a digit after
    // the point, no space around it.
    EXPECT_FALSE(json::Number::from_text("01"));
    EXPECT_FALSE(json::Number::from_text("1."));
    EXPECT_FALSE(json::Number::from_text(" 1"));
}

TEST(JsonWrite, EscapesStringsSoTheyReadBack) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xc3\xa9\xe2\x98\x95\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x98\x95\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::write_string(out, c.text);
        EXPECT_EQ(out, c.written);
        auto back = json::parse(out);
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(*back->if_string(), c.text);
    }
    // Broken UTF-8 is written as U+FFFD, one per broken byte.
    std::string out;
    // 0xff can never start a character, and 0xe2 0x98 is a three-byte sequence cut short by the
    // "z". That makes three broken bytes, hence three replacements.
    json::write_string(out, "a\xff\xe2\x98z");
    EXPECT_EQ(out, "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"");
    EXPECT_TRUE(json::parse(out));
}

// Checks nothing along the way: a writer that runs out of room reports it only from finish(), so
// callers must look there.
void write_secrets(json::SecretWriter& w, std::string_view password) {
    w.begin_object();
    w.key("password");
    w.string(password);
    w.key("bearer_token");
    w.null();
    w.key("headers");
    w.begin_array();
    w.string("a");
    w.string("b\"");
    w.end_array();
    w.key("n");
    w.number(json::Number::integer(std::int64_t{7}));
    w.key("ok");
    w.boolean(true);
    w.end_object();
}

TEST(JsonWrite, IndentedWriterPutsEachMemberOnItsOwnLine) {
    auto doc = json::parse(
        R"({"contexts":{},"mcp":{"https://hub.lan":{"read":"allow","tools":{"pelko_x":"off"}}},)"
        R"("list":[1,"é\n"],"none":[]})");
    ASSERT_TRUE(doc);
    // Two spaces a level, empty objects and arrays closed on the same line, and one newline after
    // the last brace.
    EXPECT_EQ(json::write_indented(*doc),
              "{\n"
              "  \"contexts\": {},\n"
              "  \"mcp\": {\n"
              "    \"https://hub.lan\": {\n"
              "      \"read\": \"allow\",\n"
              "      \"tools\": {\n"
              "        \"pelko_x\": \"off\"\n"
              "      }\n"
              "    }\n"
              "  },\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"é\\n\"\n"
              "  ],\n"
              "  \"none\": []\n"
              "}\n");
    EXPECT_EQ(json::write_indented(json::Object{}), "{}\n");
}

TEST(JsonWrite, SecretWriterFillsOneBufferWithoutGrowingIt) {
    const std::string expected =
        R"({"password":"p\u0001w","bearer_token":null,"headers":["a","b\""],"n":7,"ok":true})";
    json::SecretWriter exact(expected.size());
    write_secrets(exact, "p\x01w");
    auto bytes = exact.finish();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
    // Capacity equal to the size shows that the buffer never grew; a reallocation could leave a
    // copy of the secrets in freed memory.
    EXPECT_EQ(bytes->capacity(), expected.size());

    // Only the closing brace lacks room here, yet finish() gives an error and not a truncated
    // document.
    json::SecretWriter short_by_one(expected.size() - 1);
    write_secrets(short_by_one, "p\x01w");
    auto refused = short_by_one.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, json::ErrorKind::BufferFull);

    // No room at all: nothing reserved to wipe (and no memory to wipe it in).
    json::SecretWriter none(0);
    write_secrets(none, "p\x01w");
    auto nothing = none.finish();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, json::ErrorKind::BufferFull);
}

TEST(JsonWrite, StringBoundHoldsTheWorstEscape) {
    // 0x01 has no short escape, so each byte grows to six: 100 bytes become 600, and the two
    // quotes make 602.
    const std::string worst(100, '\x01');
    json::SecretWriter w(json::string_bound(worst.size()));
    w.string(worst);
    auto bytes = w.finish();
    ASSERT_TRUE(bytes);
    // Equality, not just "at most", shows that the bound reserves no more than this worst case
    // needs.
    EXPECT_EQ(bytes->size(), json::string_bound(worst.size()));
}

}  // namespace
