#include "encoding/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace encoding::base64 {
namespace {

TEST(Base64, ReadsOnlyTheCanonicalEncoding) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"", std::string()},
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"AA==", std::string(1, '\0')},
        // Stray bits after the last character, which lenient readers drop.
        {"YR==", std::nullopt},
        {"YWJ=", std::nullopt},
        // Padding left off, misplaced or overlong.
        {"YQ", std::nullopt},
        {"YQ=", std::nullopt},
        {"Y===", std::nullopt},
        {"====", std::nullopt},
        {"YQ==YQ==", std::nullopt},
        {"Y=Q=", std::nullopt},
        // Outside the alphabet: the URL-safe pair, white space, NUL.
        {"-_-_", std::nullopt},
        {"YW Jj", std::nullopt},
        {"YWJ\n", std::nullopt},
        {std::string("YW\0j", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.in), c.want) << c.in;
    }
}

// OpenSSL's encoder as the oracle of the alphabet and the padding.
TEST(Base64, ReadsBackWhatOpenSslWrites) {
    std::mt19937 random(7);
    for (std::size_t size = 0; size < 200; ++size) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random() & 0xFF);
        }
        std::vector<unsigned char> text(4 * ((size + 2) / 3) + 1);
        const int n =
            EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(size));
        const std::string encoded(reinterpret_cast<const char*>(text.data()),
                                  static_cast<std::size_t>(n));
        EXPECT_EQ(decode(encoded), bytes) << encoded;
    }
}

// The text without its white space, as decode_lines passes it over.
std::string unspaced(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
            out += c;
        }
    }
    return out;
}

TEST(Base64, ReadsLinesAsTheTextWithoutItsWhiteSpace) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"", std::string()},
        {"\n", std::string()},
        {"YWJj\nYWJj\n", std::string("abcabc")},
        {"YW\r\nJj", std::string("abc")},
        {" Y W J j ", std::string("abc")},
        {"YQ=\n=\n", std::string("a")},
        {"YWJjYQ==\n\t \f", std::string("abca")},
        // What the text without white space refuses.
        {"YWJ\vj", std::nullopt},
        {"YWJjY\n", std::nullopt},
        {"YQ==\nYQ==", std::nullopt},
        {"YQ==\nY", std::nullopt},
        {"YR==\n", std::nullopt},
        {"YWJ=\n", std::nullopt},
        {"Y=\nQ=", std::nullopt},
        {std::string("YWJj\nYW\0j", 9), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lines(c.in), c.want) << c.in;
        EXPECT_EQ(decode(unspaced(c.in)), c.want) << c.in;
    }
    // Texts of the alphabet's edges, padding and white space at random
    // places, read as the same texts without their white space.
    std::mt19937 random(11);
    constexpr std::string_view pieces[] = {"Y", "W",  "J", "j",    "Q",  "A",  "/", "+",
                                           "=", "\n", " ", "\r\n", "\t", "\f", "-", "\v"};
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t length = random() % 24;
        for (std::size_t i = 0; i < length; ++i) {
            // Mostly the alphabet, so that many of the texts are accepted.
            const std::size_t pick = random() % 40;
            text += pick < 24 ? pieces[pick % 8] : pieces[8 + pick % 8];
        }
        const auto want = decode(unspaced(text));
        accepted += want ? 1 : 0;
        ASSERT_EQ(decode_lines(text), want) << text;
    }
    EXPECT_GT(accepted, 1000u);
}

}  // namespace
}  // namespace encoding::base64
