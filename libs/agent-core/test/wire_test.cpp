// The agent contract outside the push body: wire times, device names,
// refusal codes, the two secrets and the enrolment and renewal bodies.

#include "agent_core/wire.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <string>

#include "agent_core/wire/bodies.hpp"
#include "agent_core/wire/secrets.hpp"

namespace {

using namespace agent_core::wire;
using namespace std::chrono;

TEST(WireTimes, ReadsOnlyTheOneForm) {
    EXPECT_EQ(times::parse("2024-02-29T23:59:59Z"),
              sys_days(2024y / February / 29) + 23h + 59min + 59s);
    EXPECT_EQ(times::parse("1970-01-01T00:00:00Z"), sys_seconds(0s));
    // Most entries break a single rule of the form: a day, month, hour, minute or second out of
    // range, a fraction, a numeric offset, a lower-case letter or a wrong digit count. "+024"
    // keeps the full length of 20 characters, so a number reader that accepts a sign would let it
    // through.
    for (std::string_view refused : {
             "2023-02-29T00:00:00Z",
             "2024-01-01T24:00:00Z",
             "2024-01-01T12:00:60Z",
             "2024-01-01T12:60:00Z",
             "2024-13-01T12:00:00Z",
             "2024-00-01T12:00:00Z",
             "2024-01-01T12:00:00.000Z",
             "2024-01-01T12:00:00+00:00",
             "2024-01-01T12:00:00z",
             "2024-01-01t12:00:00Z",
             "2024-01-01 12:00:00Z",
             "2024-01-01T12:00:0Z",
             "2024-01-01T12:00:000Z",
             "+024-01-01T12:00:00Z",
             "",
             "2024-01-01T12:00:00",
         }) {
        EXPECT_FALSE(times::parse(refused)) << refused;
    }
}

TEST(WireTimes, WritesTheWholeSecondAndReadsItBack) {
    // 999 ms past noon must still print as 12:00:00: the fraction is cut, not rounded up. Reading
    // the text back therefore gives the floor of the instant, not the instant itself.
    const sys_time<nanoseconds> at = sys_days(2025y / March / 1) + 12h + 999ms;
    EXPECT_EQ(times::serialize(at), "2025-03-01T12:00:00Z");
    EXPECT_EQ(times::parse(times::serialize(at)), floor<seconds>(at));
}

TEST(WireDeviceName, CountsCharactersAndRefusesControls) {
    // 64 characters but 128 bytes, so a limit counted in bytes would refuse it. Adding one "e"
    // makes 65 characters, which is too long.
    std::string two_byte;
    for (int i = 0; i < 64; ++i) {
        two_byte += "\xc3\xa9";  // é
    }
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {two_byte, true},
        {two_byte + "e", false},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},
        {"a\xc2\xa0z", true},
        {"web server 1", true},
    };
    // Controls cover more than the ASCII range below space: 0x7f is refused, and so is U+0085,
    // written as the bytes c2 85. U+00A0, a no-break space, is allowed.
    for (const Case& c : cases) {
        EXPECT_EQ(is_device_name(c.name), c.ok) << c.name;
    }
}

// Two codes share status 401, so a client can tell a refused token from a refused enrolment by the
// body alone.
TEST(WireRefusal, EachCodeHasItsStatusAndBody) {
    struct Case {
        RefusalCode code;
        unsigned status;
        std::string body;
    } cases[] = {
        {RefusalCode::Malformed, 400, R"({"error":"MALFORMED"})"},
        {RefusalCode::TokenRefused, 401, R"({"error":"TOKEN_REFUSED"})"},
        {RefusalCode::EnrolmentRefused, 401, R"({"error":"ENROLMENT_REFUSED"})"},
        {RefusalCode::WrongDevice, 403, R"({"error":"WRONG_DEVICE"})"},
        {RefusalCode::TooLarge, 413, R"({"error":"TOO_LARGE"})"},
        {RefusalCode::OutOfRange, 422, R"({"error":"OUT_OF_RANGE"})"},
        {RefusalCode::Unavailable, 503, R"({"error":"UNAVAILABLE"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status(c.code), c.status);
        EXPECT_EQ(refusal_body(c.code), c.body);
    }
}

TEST(WireUuid, ReadsBothFormsInEitherCase) {
    auto a = parse_uuid("0190a8e2-7c3b-7d4e-8f00-0123456789ab");
    ASSERT_TRUE(a);
    // Upper case without hyphens must give the same value, and printing always returns the
    // lower-case hyphenated form.
    EXPECT_EQ(parse_uuid("0190A8E27C3B7D4E8F000123456789AB"), a);
    EXPECT_EQ(print_uuid(*a), "0190a8e2-7c3b-7d4e-8f00-0123456789ab");
    // One digit short, a letter where a hyphen belongs, and surrounding braces: hyphens count by
    // position, not as characters to skip.
    EXPECT_FALSE(parse_uuid("0190a8e2-7c3b-7d4e-8f00-0123456789a"));
    EXPECT_FALSE(parse_uuid("0190a8e2x7c3b-7d4e-8f00-0123456789ab"));
    EXPECT_FALSE(parse_uuid("{0190a8e2-7c3b-7d4e-8f00-0123456789ab}"));
}

// Follows one secret from random bytes to text and back. The caller gives the prefix and the full
// text length, so the same checks serve secrets of different sizes.
template <class Secret, std::size_t N>
void check_made(std::string_view prefix, std::size_t length) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        // 37 is odd, so the values do not repeat within the array, and a swapped or lost byte
        // would change the digest.
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
    }
    // Copied first because `from_random` overwrites its argument with zeros; hashing `bytes`
    // afterwards would digest the zeros.
    const auto copy = bytes;
    Digest expected{};
    SHA256(copy.data(), copy.size(), expected.data());
    Secret made = Secret::from_random(bytes);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, N>{}));
    EXPECT_EQ(made.text().size(), length);
    EXPECT_TRUE(made.text().starts_with(prefix));
    EXPECT_EQ(made.digest(), expected);
    // Parsing must recover the same bytes, since the digest is taken over them and not over the
    // printed text.
    auto parsed = Secret::parse(made.text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->digest(), expected);
    EXPECT_EQ(parsed->text(), made.text());
}

TEST(WireSecrets, FromRandomWipesTheBytesAndDigestsThemNotTheText) {
    // The prefix is 12 characters long. 16 bytes are 128 bits and need 22 characters of 6 bits,
    // giving 34; 32 bytes need 43, giving 55.
    check_made<EnrolmentCode, 16>("pelko_enrol_", 34);
    check_made<AgentToken, 32>("pelko_agent_", 55);
}

TEST(WireSecrets, ParseTakesOnlyTheCanonicalForm) {
    const std::string code = "pelko_enrol_" + std::string(21, 'A');
    // The last character of a code carries 2 bits: A, Q, g and w only.
    for (char last : std::string("AQgw")) {
        EXPECT_TRUE(EnrolmentCode::parse(code + last)) << last;
    }
    // B, R, h and x each stand one value after an accepted character, so they differ from it just
    // in the lowest spare bit, which must be zero.
    for (char last : std::string("BRhxz9-_")) {
        EXPECT_FALSE(EnrolmentCode::parse(code + last)) << last;
    }
    // 42 characters hold 252 of the 256 bits, so the last one carries 4 bits and 2 spare bits. E
    // is 4 and leaves them zero; F is 5 and does not.
    const std::string token = "pelko_agent_" + std::string(42, 'a');
    EXPECT_TRUE(AgentToken::parse(token + "E"));  // 4: a multiple of 4
    EXPECT_FALSE(AgentToken::parse(token + "F"));
    // The first two have the right length and fail on "+" and "/", which belong to the standard
    // alphabet, not the URL-safe one. Padding, an upper-case prefix and outer spaces are refused
    // too, not trimmed or folded.
    for (const std::string& refused : {
             "pelko_enrol_" + std::string(20, 'A') + "+A",
             "pelko_enrol_" + std::string(20, 'A') + "/A",
             "pelko_enrol_" + std::string(22, 'A') + "=",
             "PELKO_ENROL_" + std::string(22, 'A'),
             " pelko_enrol_" + std::string(22, 'A'),
             "pelko_enrol_" + std::string(22, 'A') + " ",
             std::string("pelko_enrol"),
         }) {
        EXPECT_FALSE(EnrolmentCode::parse(refused)) << refused;
    }
    // Both texts are valid secrets of the other kind, so neither can be passed off where the other
    // is expected.
    EXPECT_FALSE(AgentToken::parse(code + "A"));
    EXPECT_FALSE(EnrolmentCode::parse(token + "E"));
}

TEST(WireBodies, EnrolmentBodyFollowsTheReadingRules) {
    // Ends in A because a final B would leave spare bits set and the code itself would be refused.
    const std::string code = "pelko_enrol_" + std::string(21, 'B') + "A";
    auto with = [&](std::string_view before, std::string_view after = "") {
        return std::string(before) + code + std::string(after);
    };
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {with(R"({"code":")", R"("})"), true},
        {with(R"( {"other":[1,{"x":null}],"code":")", R"(","other":2} )"), true},
        {with(R"([")", R"("])"), true},
        {with(R"({"code":")", R"(","code":"x"})"), false},
        {with(R"({"Code":")", R"("})"), false},
        {R"({"code":5})", false},
        {R"({"code":"pelko_enrol_short"})", false},
        {R"([])", false},
        {with(R"({"code":")", R"("} x)"), false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto read = read_enrol(c.body);
        EXPECT_EQ(read.has_value(), c.ok) << c.body;
        if (read) {
            EXPECT_EQ(read->code.text(), code);
        }
    }
}

TEST(WireBodies, RenewalTakesAnyObjectOrAnEmptyArray) {
    // The key "a" appears twice and is still accepted, as ignored members are not checked for
    // repeats, unlike "code" in an enrolment body.
    for (std::string_view ok : {"{}", R"({"a":[1,[2,{"b":{}}]],"a":true})", " [] "}) {
        EXPECT_TRUE(read_renew(ok)) << ok;
    }
    for (std::string_view refused : {"[1]", "", "  ", "null", "\"{}\"", "{} {}"}) {
        EXPECT_FALSE(read_renew(refused)) << refused;
    }
    // Opens 127 levels, one object and then 126 arrays, since the outermost value must be an
    // object or an empty array. The closing text counts down so that the brace comes last. With 0
    // inside, the depth is 127 and passes; with [0] it is 128 and is refused.
    std::string deep;
    for (int i = 0; i < 127; ++i) {
        deep += i == 0 ? "{\"k\":" : "[";
    }
    std::string closing;
    for (int i = 126; i >= 0; --i) {
        closing += i == 0 ? "}" : "]";
    }
    EXPECT_TRUE(read_renew(deep + "0" + closing));
    EXPECT_FALSE(read_renew(deep + "[0]" + closing));
}

TEST(WireBodies, RepliesAreCompactWithTheirKeysInOrder) {
    const Uuid device = *parse_uuid("0190a8e2-7c3b-7d4e-8f00-0123456789ab");
    const sys_seconds expires = sys_days(2026y / January / 2) + 3h;
    // The quotes in the device name must come out escaped. The comparison is of exact text, so
    // added white space or a changed key order fails it.
    SecretText enrolled = write(Enrolled{device, "web \"1\"", "pelko_agent_x", expires});
    EXPECT_EQ(enrolled.view(),
              R"({"device":"0190a8e2-7c3b-7d4e-8f00-0123456789ab","deviceName":"web \"1\"",)"
              R"("token":"pelko_agent_x","expiresAt":"2026-01-02T03:00:00Z"})");
    SecretText renewed = write(Renewed{"pelko_agent_y", expires});
    EXPECT_EQ(renewed.view(), R"({"token":"pelko_agent_y","expiresAt":"2026-01-02T03:00:00Z"})");
}

}  // namespace
