/*
 * Pins down how an access token is written, read back and hashed, and how a request states its
 * bearer token and its actor. A fixed run of 32 bytes stands in for random ones, so the encoded
 * text can be compared literally. Most tests walk a table that mixes accepted forms with near
 * misses, and SCOPED_TRACE or the streamed values name the row that failed.
 */
#include "fleet/access/tokens.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "fleet/access/actor.hpp"
#include "fleet/access/identity.hpp"

namespace hub::fleet::access::tokens {
namespace {

std::array<std::uint8_t, 32> counting_bytes() {
    std::array<std::uint8_t, 32> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no value wraps past a byte and all
        // 32 differ.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return bytes;
}

TEST(Token, EncodesItsBytesAndForgetsThem) {
    auto bytes = counting_bytes();
    // from_random zeroes the caller's array, so the copy is what the expected digest is computed
    // from. That digest covers the raw bytes, not their text.
    auto original = bytes;
    Token token = Token::from_random(bytes);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(token.text(), "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o");
    EXPECT_EQ(token.key_secret().view(), "pevup_VSxCXl6iUuA4KVvCCPqkrxL7m9iBhMtichD0krIP88g");
    EXPECT_EQ(token.key_display_prefix(), "pelko_AQgPFh");
    Digest expected{};
    SHA256(original.data(), original.size(), expected.data());
    EXPECT_EQ(token.hash(), expected);
}

TEST(Token, ReadsOnlyWhatCanBeAnAccessToken) {
    auto bytes = counting_bytes();
    // Copied into a string because the Token is a temporary that ends with this statement.
    const std::string text(Token::from_random(bytes).text());
    const auto digest = *hash_of(text);
    struct Case {
        std::string presented;
        bool yields;
        bool key_form;
    };
    // 43 characters carry 258 bits for 256 bits of token, so the last one has two spare bits. "o"
    // is 40 (101000) and "p" is 41 (101001): accepting both would give one token two spellings.
    std::string last_bits_set = text;
    last_bits_set.back() = 'p';  // "o" leaves the unused bits clear, "p" does not
    std::string plus = "pelko_" + text;
    // Index 10 lies past the six characters of "pelko_", so the fifth character of the token
    // itself becomes one outside the URL alphabet.
    plus[10] = '+';
    const Case cases[] = {
        {text, true, false},
        {"pelko_" + text, true, true},
        {last_bits_set, false, false},
        {text + "=", false, false},
        {text.substr(0, 42), false, false},
        {text + "A", false, false},
        {plus, false, false},
        {"pelko_" + text.substr(0, 42) + "/", false, false},
        {"pelko_agent_" + text, false, false},
        {"pelko_enrol_" + text.substr(0, 22), false, false},
        {"", false, false},
        {" " + text, false, false},
        {text + " ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.presented);
        auto read = read_presented(c.presented);
        ASSERT_EQ(read.has_value(), c.yields);
        if (read) {
            // Both accepted forms must give the same digest, so the prefix takes no part in the
            // hash.
            EXPECT_EQ(read->digest, digest);
            EXPECT_EQ(read->key_form, c.key_form);
        }
    }
}

TEST(Bearer, ReadsTheSchemeInAnyCaseAndTrimsTheToken) {
    // "Bearer " yields an empty token while "Bearer" yields none: the blank after the scheme
    // decides. Trimming also covers the non-ASCII blanks U+00A0 and U+3000.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"BEARER abc", "abc"},
        {"Bearer  abc", "abc"},
        {"Bearer \u00a0abc\u3000", "abc"},
        {"Bearer ", ""},
        {"Bearer", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"Bearers abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(identity::bearer_token(text), expected);
    }
}

TEST(Declaration, AgentOnlyFromOneCleanHeader) {
    struct Case {
        std::vector<std::string> values;
        bool agent;
    };
    // Two headers do not count even when they agree, and neither does a control character inside
    // the word.
    const Case cases[] = {
        {{"agent"}, true},   {{"  Agent "}, true},        {{"AGENT"}, true},
        {{"user"}, false},   {{"agent", "agent"}, false}, {{}, false},
        {{"agents"}, false}, {{"ag\x01ent"}, false},
    };
    for (const auto& c : cases) {
        http::RequestHead head;
        for (const auto& v : c.values) {
            head.insert("pelko-actor", v);
        }
        EXPECT_EQ(actor::Declaration::of_headers(head).agent(), c.agent)
            << ::testing::PrintToString(c.values);
    }
    boost::json::value agent = boost::json::object{{"actor", " agent "}};
    boost::json::value number = boost::json::object{{"actor", 1}};
    EXPECT_TRUE(actor::Declaration::of_payload(&agent).agent());
    // A value that is not a string, like a missing payload, reads as no agent instead of failing.
    EXPECT_FALSE(actor::Declaration::of_payload(&number).agent());
    EXPECT_FALSE(actor::Declaration::of_payload(nullptr).agent());
}

}  // namespace
}  // namespace hub::fleet::access::tokens
