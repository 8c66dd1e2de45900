// The instruction codec: the text form both ways, the decoder's limits and
// its sticky failure, the BMP copy and text shortening.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guac_protocol/decoder.hpp"
#include "guac_protocol/instruction.hpp"

namespace {

using guac_protocol::DecodeError;
using guac_protocol::DecodeErrorKind;
using guac_protocol::Decoder;
using guac_protocol::Instruction;

// Reads the bytes with a fresh decoder that is expected to accept them. It uses EXPECT because
// ASSERT returns without a value and works only in void functions; after a failure the caller gets
// an empty list.
std::vector<Instruction> decode_all(std::string_view bytes) {
    Decoder d;
    auto r = d.feed(bytes);
    EXPECT_TRUE(r.has_value()) << bytes;
    return r ? *r : std::vector<Instruction>{};
}

// Both directions must agree exactly: decoding the text and encoding the result gives back the
// same 20 bytes.
TEST(GuacCodec, SizeRoundTrips) {
    const std::string wire = "4.size,4.1024,3.768;";
    auto got = decode_all(wire);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Instruction{"size", {"1024", "768"}}));
    EXPECT_EQ(guac_protocol::encode(got[0]), wire);
    EXPECT_EQ(wire.size(), 20u);
}

// The emoji is four bytes but one character, so its length is written as 1. Its replacement is
// three bytes and also one character, so only the text changes, not the length.
TEST(GuacCodec, CountsCharactersNotBytes) {
    const std::string smile = "\xF0\x9F\x98\x80";
    EXPECT_EQ(guac_protocol::encode(Instruction{"a", {smile}}), "1.a,1." + smile + ";");
    auto bmp = Instruction{"a", {smile}}.with_bmp_text();
    EXPECT_EQ(bmp.args[0], "\xEF\xBF\xBD");
    EXPECT_EQ(guac_protocol::encode(bmp), "1.a,1.\xEF\xBF\xBD;");
    auto back = decode_all("1.a,1." + smile + ";");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].args[0], smile);
    // Nothing to replace: the very same text comes back.
    Instruction plain{"key", {"65", "1"}};
    EXPECT_EQ(plain.with_bmp_text(), plain);
}

TEST(GuacCodec, FixedForms) {
    EXPECT_EQ(guac_protocol::encode(Instruction{"nop", {}}), "3.nop;");
    EXPECT_EQ(guac_protocol::encode(Instruction{"disconnect", {}}), "10.disconnect;");
    // An empty opcode still takes its place as "0.", which keeps "ping" as the first argument
    // instead of the opcode.
    EXPECT_EQ(guac_protocol::encode(Instruction{"", {"ping"}}), "0.,4.ping;");
    auto empty = decode_all("0.;");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], (Instruction{"", {}}));
    auto ping = decode_all("0.,4.ping,3.123;");
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0], (Instruction{"", {"ping", "123"}}));
    // Five digits is the most a length may have, and leading zeros count towards that; the value
    // read is still 4.
    auto zeros = decode_all("00004.size;");
    ASSERT_EQ(zeros.size(), 1u);
    EXPECT_EQ(zeros[0].opcode, "size");
}

TEST(GuacCodec, KeepsPartialInputAcrossCalls) {
    Decoder d;
    // Input that stops inside a value is not an error: the call returns an empty list, and the
    // decoder keeps "si" until the rest arrives.
    auto first = d.feed(std::string_view("4.si"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    auto second = d.feed(std::string_view("ze;"));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0], (Instruction{"size", {}}));

    // A two-byte character split in the middle, and every byte on its own.
    const std::string wire = "4.name,3.J\xC3\xA9r;5.mouse,1.1,1.2,1.0;";
    Decoder bytewise;
    std::vector<Instruction> got;
    for (char c : wire) {
        auto r = bytewise.feed(std::string_view(&c, 1));
        ASSERT_TRUE(r);
        // Most calls return nothing here; an instruction appears only in the call that brings its
        // ";".
        for (auto& in : *r) {
            got.push_back(std::move(in));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Instruction{"name", {"J\xC3\xA9r"}}));
    EXPECT_EQ(got[1], (Instruction{"mouse", {"1", "2", "0"}}));
}

// One malformed stream with the error it must give. The offset is the zero-based position of the
// byte at which the decoder refuses.
struct Refusal {
    std::string name;
    std::string bytes;
    DecodeErrorKind kind;
    std::uint64_t offset;
};

TEST(GuacCodec, RefusesMalformedStreams) {
    const std::string long_value(8192 - 10, 'a');
    // Bad UTF-8 is noticed only when an element ends, so those offsets point at the ";" and not at
    // the bad byte. The NUL case passes its size, as the string would otherwise end at the NUL.
    // The lone continuation is split into two literals because the "b" would be read as part of
    // the hex escape.
    const std::vector<Refusal> cases = {
        {"six digits", "123456.x;", DecodeErrorKind::LengthTooLong, 5},
        {"dot first", ".x;", DecodeErrorKind::UnexpectedByte, 0},
        {"letter as length", "a.x;", DecodeErrorKind::UnexpectedByte, 0},
        {"missing terminator", "3.abcd;", DecodeErrorKind::MissingTerminator, 5},
        {"nul", std::string("3.a\0b;", 6), DecodeErrorKind::NulInValue, 3},
        {"lone continuation",
         "2.a\x80"
         "b;",
         DecodeErrorKind::InvalidUtf8, 5},
        {"overlong", "1.\xC0\x80;", DecodeErrorKind::InvalidUtf8, 4},
        {"overlong in three bytes", "1.\xE0\x80\x80;", DecodeErrorKind::InvalidUtf8, 5},
        {"the first surrogate", "1.\xED\xA0\x80;", DecodeErrorKind::InvalidUtf8, 5},
        {"the last surrogate", "1.\xED\xBF\xBF;", DecodeErrorKind::InvalidUtf8, 5},
        {"past U+10FFFF", "1.\xF4\x90\x80\x80;", DecodeErrorKind::InvalidUtf8, 6},
        {"space between", "3.nop; 3.nop;", DecodeErrorKind::UnexpectedByte, 6},
        {"line end between", "3.nop;\n", DecodeErrorKind::UnexpectedByte, 6},
        {"length past the limit", "9000.", DecodeErrorKind::InstructionTooLong, 4},
    };
    for (const auto& c : cases) {
        Decoder d;
        auto r = d.feed(std::string_view(c.bytes));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().offset, c.offset) << c.name;
        // The stream stays failed with the very same error.
        auto again = d.feed(std::string_view("3.nop;"));
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), r.error()) << c.name;
    }
}

// Two complete instructions come before the bad byte at position 12, yet the call returns only the
// error and neither of them.
TEST(GuacCodec, DropsTheWholeCallOnFailure) {
    Decoder d;
    auto r = d.feed(std::string_view("3.nop;3.nop;x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().offset, 12u);
}

// An instruction of `total` bytes: "1.a," then one value filling the rest.
std::string of_bytes(std::size_t total) {
    // "1.a," + digits + "." + value + ";"
    for (std::size_t digits = 1; digits <= 5; ++digits) {
        // What is left after "1.a,", the digits, the "." and the ";". The digit count is a guess
        // that must match the result: for 8192 bytes, four digits leave 8182, which has four
        // digits. Totals below 7 would wrap around.
        const std::size_t value = total - 4 - digits - 1 - 1;
        if (std::to_string(value).size() == digits) {
            return "1.a," + std::to_string(value) + "." + std::string(value, 'v') + ";";
        }
    }
    // Some totals can't be reached: for 17, one digit leaves 10 and two digits leave 9, so neither
    // guess matches. The callers therefore check the size they got.
    return {};
}

TEST(GuacCodec, HoldsTheInstructionLimits) {
    // The value is 8182 long, so at its "." the decoder has 9 + 8182 = 8191, the largest sum that
    // still leaves room for the ";".
    const std::string exact = of_bytes(8192);
    ASSERT_EQ(exact.size(), 8192u);
    EXPECT_EQ(decode_all(exact).size(), 1u);

    // One byte more: refused, at the byte that passes the limit or at the
    // "." whose announced value can no longer fit.
    const std::string over = of_bytes(8193);
    ASSERT_EQ(over.size(), 8193u);
    Decoder d;
    auto r = d.feed(std::string_view(over));
    ASSERT_FALSE(r);
    // Here the value is 8183 long and the sum is 8192, so the refusal comes at the "." and not at
    // the last byte.
    EXPECT_EQ(r.error().kind, DecodeErrorKind::InstructionTooLong);
    EXPECT_EQ(r.error().limit, 8192u);

    // 128 elements are accepted; the "," announcing a 129th is not.
    std::string many = "1.x";
    // One opcode and 127 arguments make the 128 elements allowed.
    for (int i = 0; i < 127; ++i) {
        many += ",1.y";
    }
    EXPECT_EQ(decode_all(many + ";")[0].args.size(), 127u);
    Decoder e;
    auto too_many = e.feed(std::string_view(many + ",1.y;"));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, DecodeErrorKind::TooManyElements);
    // The refused byte is the "," right after the 128th element, whose position equals the length
    // of the text before it.
    EXPECT_EQ(too_many.error().offset, many.size());
    EXPECT_EQ(too_many.error().limit, 128u);
}

// Text exactly as long as the limit stays whole, and the ellipsis is added on top of the limit, so
// a limit of 0 still gives "…" for any text that isn't empty. The last case shows that the limit
// counts characters, as each "é" is two bytes.
TEST(GuacCodec, Truncates) {
    EXPECT_EQ(guac_protocol::truncated("abcdef", 3), "abc\xE2\x80\xA6");
    EXPECT_EQ(guac_protocol::truncated("abc", 3), "abc");
    EXPECT_EQ(guac_protocol::truncated("abc", 0), "\xE2\x80\xA6");
    EXPECT_EQ(guac_protocol::truncated("", 0), "");
    EXPECT_EQ(guac_protocol::truncated("\xC3\xA9\xC3\xA9\xC3\xA9", 2),
              "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

TEST(GuacCodec, WipesArgumentsInPlace) {
    Instruction in{"argv", {"1", "secret"}};
    // Comparing the buffer's address before and after shows that the secret itself was
    // overwritten, and not replaced by a new string while the old bytes stayed in memory.
    const char* where = in.args[1].data();
    in.wipe_args();
    EXPECT_EQ(in.args[1].data(), where);
    EXPECT_EQ(in.args[1], std::string(6, '\0'));
}

}  // namespace
