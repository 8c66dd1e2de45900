// The strict reader: what it refuses that common readers let through, and
// that numbers keep the text and kind they were written with.

#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "testing/memory.hpp"

namespace {

// The text is a std::string so that a case can hold a NUL byte; name only labels a failure.
struct Refusal {
    const char* name;
    std::string text;
    json::ErrorKind kind;
};

TEST(JsonRead, RefusesAmbiguousAndBrokenTexts) {
    // Forty different keys, k0 to k39, and then k7 again, so the repeat stands far from its first
    // use. The comma left by the loop's last pass leads into that final member.
    std::string wide_object = "{";
    for (int i = 0; i < 40; ++i) {
        wide_object += "\"k" + std::to_string(i) + "\":0,";
    }
    wide_object += "\"k7\":1}";
    // The kind depends on where reading stops. Once a whole value has been read, anything but
    // white space is TrailingData, so "[1] // no" differs from the comment inside the brackets,
    // which is Syntax. A text that merely ends too soon is Incomplete. The case with a NUL gives
    // its length, 3, because the constructor would otherwise stop at that byte.
    const Refusal cases[] = {
        {"duplicate key", R"({"a":1,"a":2})", json::ErrorKind::DuplicateKey},
        {"duplicate key spelled by an escape", R"({"a":1,"\u0061":2})",
         json::ErrorKind::DuplicateKey},
        {"duplicate key in a nested object", R"([{"x":{"b":null,"b":null}}])",
         json::ErrorKind::DuplicateKey},
        {"duplicate key among many", wide_object, json::ErrorKind::DuplicateKey},
        {"a byte after the value", "{} x", json::ErrorKind::TrailingData},
        {"a second value", "1 2", json::ErrorKind::TrailingData},
        {"a closing bracket too many", "[1]]", json::ErrorKind::TrailingData},
        {"a NUL after the value", std::string("{}\0", 3), json::ErrorKind::TrailingData},
        {"a byte that starts no sequence", "\"\xff\"", json::ErrorKind::InvalidUtf8},
        {"an overlong slash", "\"\xc0\xaf\"", json::ErrorKind::InvalidUtf8},
        {"an encoded surrogate", "\"\xed\xa0\x80\"", json::ErrorKind::InvalidUtf8},
        {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", json::ErrorKind::InvalidUtf8},
        {"a broken key", "{\"a\xe2\x98\":1}", json::ErrorKind::InvalidUtf8},
        {"a sequence cut by the quote", "[\"\xe2\x98\"]", json::ErrorKind::InvalidUtf8},
        {"a lone surrogate escape", R"("\ud800")", json::ErrorKind::Syntax},
        {"a trailing comma", "[1,]", json::ErrorKind::Syntax},
        {"a comment", "[1] // no", json::ErrorKind::TrailingData},
        {"a comment inside", "[1 /* no */]", json::ErrorKind::Syntax},
        {"single quotes", "{'a':1}", json::ErrorKind::Syntax},
        {"NaN", "NaN", json::ErrorKind::Syntax},
        {"a plus sign", "+1", json::ErrorKind::Syntax},
        {"a bare point", "[.5]", json::ErrorKind::Syntax},
        {"a raw line feed in a string", "\"a\nb\"", json::ErrorKind::Syntax},
        {"nothing", "", json::ErrorKind::Incomplete},
        {"white space only", " \n\t", json::ErrorKind::Incomplete},
        {"an open object", R"({"a":)", json::ErrorKind::Incomplete},
    };
    for (const auto& c : cases) {
        auto result = json::parse(c.text);
        // An assertion, not an expectation, because error() may be called only when there is no
        // value.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << json::describe(result.error());
    }
}

TEST(JsonRead, AcceptsWhatIsPlainJson) {
    const std::string cases[] = {
        R"( {"a":{"a":1},"b":{"a":2}} )",  // one key in several objects
        "\t[true,false,null]\r\n",
        "\"\xc3\xa9\xe2\x98\x95\xf0\x9f\x98\x80\"",  // é ☕ 😀
        R"("\ud83d\ude00")",
        R"({"":0})",
        "-0",
        // Deeper than the 32 levels other readers take by default.
        std::string(34, '[') + std::string(34, ']'),
    };
    for (const auto& text : cases) {
        auto result = json::parse(text);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(result) << text << ": " << json::describe(result.error());
    }
}

// Builds a 0 inside depth containers, arrays at even levels and objects at odd ones, so both kinds
// count towards the limit. A depth of 3 gives [{"k":[0]}].
std::string nested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += i % 2 ? "{\"k\":" : "[";
    }
    text += "0";
    // Closes from the innermost level outwards. The test comes before the decrement takes effect,
    // so the unsigned index works through 0 and the loop also copes with a depth of 0.
    for (std::size_t i = depth; i-- > 0;) {
        text += i % 2 ? "}" : "]";
    }
    return text;
}

TEST(JsonRead, ReadsDepth128AndRefuses129) {
    auto deep = json::parse(nested(json::max_depth));
    ASSERT_TRUE(deep) << json::describe(deep.error());
    std::size_t depth = 0;
    // Steps into the single child of each container until it meets the number, counting the
    // containers passed. This shows that the whole nest was kept, and pins max_depth to 128.
    for (const json::Value* v = &*deep; v && !v->if_number(); ++depth) {
        v = v->if_array() ? &v->if_array()->front() : v->if_object()->find("k");
    }
    EXPECT_EQ(depth, 128u);

    auto too_deep = json::parse(nested(json::max_depth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, json::ErrorKind::TooDeep);
}

TEST(JsonRead, RefusesAMebibyteOfOpenBrackets) {
    auto result = json::parse(std::string(1 << 20, '['));
    ASSERT_FALSE(result);
    // TooDeep and not Incomplete: the depth limit has to stop the reader long before it finds that
    // the text has no end.
    EXPECT_EQ(result.error().kind, json::ErrorKind::TooDeep);
}

TEST(JsonRead, NumbersKeepTheirTextAndKind) {
    struct Case {
        const char* text;
        json::NumberKind kind;
        // nullopt means that the conversion must refuse. 18446744073709551615 fits only the
        // unsigned type, -1 only the signed one, and 1.0 neither, because its kind is Decimal.
        std::optional<std::uint64_t> as_unsigned;
        std::optional<std::int64_t> as_signed;
    };
    using K = json::NumberKind;
    const Case cases[] = {
        {"0", K::Integer, 0, 0},
        {"-0", K::Integer, std::nullopt, 0},
        {"65535", K::Integer, 65535, 65535},
        {"-1", K::Integer, std::nullopt, -1},
        {"18446744073709551615", K::Integer, UINT64_MAX, std::nullopt},
        {"18446744073709551616", K::Integer, std::nullopt, std::nullopt},
        {"-9223372036854775808", K::Integer, std::nullopt, INT64_MIN},
        {"1.50", K::Decimal, std::nullopt, std::nullopt},
        {"1.0", K::Decimal, std::nullopt, std::nullopt},
        {"1e3", K::Exponent, std::nullopt, std::nullopt},
        {"2.5E-2", K::Exponent, std::nullopt, std::nullopt},
        {"1e400", K::Exponent, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Inside an array, so that the token is followed by more text.
        auto doc = json::parse(std::string("[") + c.text + "]");
        ASSERT_TRUE(doc) << c.text;
        const json::Number* n = doc->if_array()->front().if_number();
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(n->text(), c.text);
        EXPECT_EQ(n->kind(), c.kind) << c.text;
        EXPECT_EQ(n->to_uint64(), c.as_unsigned) << c.text;
        EXPECT_EQ(n->to_int64(), c.as_signed) << c.text;
    }
    auto big = json::parse("1e400");
    ASSERT_TRUE(big);
    // A number too large for a double is still valid JSON: it parses, and only the conversion
    // turns it into infinity.
    EXPECT_TRUE(std::isinf(big->if_number()->to_double()));
    // Exact comparison works because the reading and the literal round to the same double.
    EXPECT_EQ(json::parse("2.5E-2")->if_number()->to_double(), 0.025);
}

TEST(JsonRead, KeepsMembersInDocumentOrderWithTheirValues) {
    auto doc = json::parse(R"({"z":"a\nb\u00e9\\","a":[1,{"k":null}],"m":true})");
    ASSERT_TRUE(doc);
    const json::Object* o = doc->if_object();
    ASSERT_NE(o, nullptr);
    std::vector<std::string> keys;
    for (const auto& m : *o) {
        keys.push_back(m.key);
    }
    // Sorted keys would come out as a, m, z, so this order can only come from the document.
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(*o->find("z")->if_string(), "a\nb\xc3\xa9\\");
    EXPECT_EQ(o->find("a")->if_array()->size(), 2u);
    EXPECT_TRUE(o->find("a")->if_array()->back().if_object()->find("k")->is_null());
    EXPECT_EQ(*o->find("m")->if_bool(), true);
    EXPECT_EQ(o->find("missing"), nullptr);
}

TEST(JsonRead, WipeClearsEveryText) {
    auto doc = json::parse(R"({"password":"hunter2\n","list":["token",12.5]})");
    ASSERT_TRUE(doc);
    json::wipe(*doc);
    // The members are still there but their keys are empty, so the checks below reach them by
    // position and not with find.
    const json::Object* o = doc->if_object();
    for (const auto& m : *o) {
        EXPECT_TRUE(m.key.empty());
    }
    EXPECT_TRUE(o->begin()->value.if_string()->empty());
    const auto& list = *(o->begin() + 1)->value.if_array();
    EXPECT_TRUE(list[0].if_string()->empty());
    EXPECT_TRUE(list[1].if_number()->text().empty());
}

// A text large enough that its line feed escapes are read in bulk: `before`,
// 200 lines of base64 each ended by a "\n" escape, `after`.
std::string large(std::string_view before, std::string_view after) {
    std::string text(before);
    for (int i = 0; i < 200; ++i) {
        // The doubled backslash puts two characters, a backslash and an n, into the JSON text;
        // lines() has one line feed byte in their place.
        text += "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\\n";
    }
    text += after;
    return text;
}

// The same lines as read.
std::string lines() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\n";
    }
    return text;
}

TEST(JsonRead, ReadsLargeTextsWithLineFeedEscapesAsWritten) {
    // Kept apart as its own string because a hex escape takes in all hex digits that follow:
    // "\x7fb" would be read as one escape and not as DEL and b.
    const std::string del = "\x7f";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
        std::string content;  // the string under "c"
    };
    // A DEL in the text has to come back as a DEL, and a line feed escape as a line feed, in keys
    // as well as in the content. Two keys that differ only in that byte must not be taken for a
    // repeat.
    const Case cases[] = {
        {"only line feeds", large(R"({"k":1,"c":")", R"("})"), {"k", "c"}, lines()},
        {"other escapes beside them",
         large(R"({"k":1,"c":"\"\\n\u00e9)", R"(\t"})"),
         {"k", "c"},
         "\"\\n\xc3\xa9" + lines() + "\t"},
        {"a line feed in a key", large(R"({"a\nb":1,"c":")", R"("})"), {"a\nb", "c"}, lines()},
        {"a DEL of the text's own",
         large("{\"a" + del + "b\":1,\"c\":\"", R"("})"),
         {"a" + del + "b", "c"},
         lines()},
        {"keys apart by a DEL and a line feed",
         large("{\"a\\nb\":1,\"a" + del + "b\":2,\"c\":\"", R"("})"),
         {"a\nb", "a" + del + "b", "c"},
         lines()},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.name << ": " << json::describe(doc.error());
        std::vector<std::string> keys;
        for (const auto& m : *doc->if_object()) {
            keys.push_back(m.key);
        }
        // Checks both the spelling and the order of the keys, which a lookup of "c" alone would
        // not show.
        EXPECT_EQ(keys, c.keys) << c.name;
        const json::Value* content = doc->if_object()->find("c");
        ASSERT_NE(content, nullptr) << c.name;
        EXPECT_EQ(*content->if_string(), c.content) << c.name;
    }
}

TEST(JsonRead, RefusesLargeTextsWithLineFeedEscapesAsThePlainReaderDoes) {
    const std::string del = "\x7f";
    // Each error kind must be the one a small text would get. In the first case the raw string
    // leaves a backslash and an n between tokens, which is Syntax; a real line feed there would be
    // plain white space.
    const Refusal cases[] = {
        {"a line feed escape outside a string", large(R"([")", R"(","b"\n])"),
         json::ErrorKind::Syntax},
        {"a DEL outside a string", large(R"([")", "\",\"b\"" + del + "]"), json::ErrorKind::Syntax},
        {"one key twice, with a line feed escape",
         large("{\"a\\nb\":1,\"a\\nb\":2,\"c\":\"", R"("})"), json::ErrorKind::DuplicateKey},
        {"broken UTF-8 after the escapes", large(R"([")", "\xc0\xaf\"]"),
         json::ErrorKind::InvalidUtf8},
        {"a byte after the value", large(R"([")", R"("] x)"), json::ErrorKind::TrailingData},
        {"an open string", large(R"([")", ""), json::ErrorKind::Incomplete},
    };
    for (const auto& c : cases) {
        auto result = json::parse(c.text);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << json::describe(result.error());
    }
    // The place of a refusal is counted in the text as written.
    const std::string text = large(R"([")", R"(" x])");
    auto result = json::parse(text);
    ASSERT_FALSE(result);
    // The x is the second byte from the end. Had each of the 200 escapes been counted as one byte
    // and not two, the offset would come out 200 too small.
    EXPECT_EQ(result.error().offset, text.size() - 2);
}

// Reads and wipes the text 64 KiB deeper on the stack than the caller, below
// where the frames of the scan for copies reach.
[[gnu::noinline]] bool read_deep(std::string& text) {
    // The array pushes the frames of parse 64 KiB down. It is volatile, and used at both ends of
    // the function, so that the compiler keeps it.
    volatile unsigned char room[64 * 1024];
    room[0] = 0;
    auto value = json::parse(text);
    ::explicit_bzero(text.data(), text.capacity());
    // The text has been zeroed by now, so a failed parse leaves no secret in it either.
    if (!value) {
        return false;
    }
    // Has to come before value is destroyed, as freeing a string does not clear its bytes.
    json::wipe(*value);
    return room[0] == 0;
}

// A long string with escapes is decoded in parts through the parser's own
// buffers: once its value is wiped, none of it is left anywhere, whether the
// text is read as it stands or with its line escapes turned.
TEST(JsonRead, LeavesNoCopyOfALongEscapedStringOnceWiped) {
    using pelko::testing::copies_in_memory;
    struct Case {
        const char* name;
        std::string line_end;  // of each 64-character line
        std::string escapes;   // around the secret
    };
    const Case cases[] = {
        {"line escapes", R"(\n)", R"(\n)"},
        {"line and other escapes", R"(\n)", R"(\t\u00e9\")"},
        {"no line escape", R"(\t)", R"(\u00e9)"},
    };
    for (const auto& [name, line_end, escapes] : cases) {
        SCOPED_TRACE(name);
        std::string lines;
        for (int i = 0; i < 80; ++i) {
            // Eighty lines of 64 letters and a two-character escape make 5280 bytes ahead of the
            // secret. The local name hides the function lines().
            lines += std::string(64, 'B') + line_end;
        }
        // The marker is kept in masked form here, so that this string does not itself count as a
        // copy in the scan below.
        const std::string masked = pelko::testing::masked_marker(1000);
        std::string text;
        // Reserving first keeps the later appends from moving the text, which would leave the
        // secret in a freed block that read_deep cannot clear. The 64 spare bytes cover the
        // braces, the key, the quotes and both runs of escapes, at most 30 bytes together.
        text.reserve(lines.size() + masked.size() + 64);
        text += R"({"key":")" + lines + escapes;
        pelko::testing::append_unmasked(text, masked);
        text += escapes + R"("})";
        EXPECT_TRUE(read_deep(text));
        EXPECT_EQ(copies_in_memory(masked), 0u);
    }
}

}  // namespace

TEST(JsonRead, KeepsRepeatedKeysWhenAskedAndBoundsDepthAsAsked) {
    json::ReadOptions options;
    options.repeated_keys = true;
    auto repeated = json::parse(R"({"a":1,"b":2,"a":3})", options);
    ASSERT_TRUE(repeated) << json::describe(repeated.error());
    const json::Object& o = *repeated->if_object();
    ASSERT_EQ(o.size(), 3u);
    // All three members are kept, and find gives the first of the two.
    EXPECT_EQ(o.find("a")->if_number()->text(), "1");
    // Without the options, a repeated key is refused.
    EXPECT_FALSE(json::parse(R"({"a":1,"a":3})"));

    // One below the default, so the depth of 128 that is refused here would pass without the
    // option. Repeated keys are still allowed, which changes nothing, since each object from
    // nested has one key.
    options.max_depth = 127;
    EXPECT_TRUE(json::parse(nested(127), options));
    auto too_deep = json::parse(nested(128), options);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, json::ErrorKind::TooDeep);
}
