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

}  // namespace
}  // namespace encoding::base64
