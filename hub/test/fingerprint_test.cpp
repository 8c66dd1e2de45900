/*
 * Checks the two spellings of a 32-byte fingerprint, 64 hex digits in a row or pairs joined by
 * colons. The tests share one value whose bytes run from 0 to 31, so a dropped or swapped byte
 * shows in the text. Rendering is compared with literal text and parsed back, and parsing is then
 * given near misses of both spellings.
 */
#include "fingerprint.hpp"

#include <gtest/gtest.h>

namespace hub::fingerprint {
namespace {

CertificateFingerprint counting() {
    CertificateFingerprint f;
    for (int i = 0; i < 32; ++i) {
        f.bytes[i] = static_cast<std::uint8_t>(i);
    }
    return f;
}

TEST(Fingerprint, RendersWithAndWithoutSeparator) {
    auto with = counting().rendered(':');
    // 32 pairs make 64 digits, and the 31 colons between them bring the length to 95.
    EXPECT_EQ(with.size(), 95u);
    EXPECT_EQ(with.substr(0, 12), "00:01:02:03:");
    EXPECT_EQ(with.substr(with.size() - 5), "1e:1f");
    auto without = counting().rendered(std::nullopt);
    EXPECT_EQ(without, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(CertificateFingerprint::parse(with), counting());
    EXPECT_EQ(CertificateFingerprint::parse(without), counting());
}

TEST(Fingerprint, ParsingAcceptsOnlyTheTwoSpellings) {
    std::string digits = counting().rendered(std::nullopt);
    std::string upper = digits;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Parsing takes capitals although rendering writes small letters.
    EXPECT_EQ(CertificateFingerprint::parse(upper), counting());

    std::string groups = counting().rendered(':');
    // Length alone can't reject every row: the mixed one has 47 + 48 = 95 characters, as a proper
    // separated text has, and the last has 64.
    const std::string bad[] = {
        digits.substr(1),                              // 63 digits
        digits + "0",                                  // 65 digits
        "000:" + groups.substr(3),                     // a group of three digits
        groups + ":",                                  // trailing colon: 33 groups
        ":" + groups,                                  // leading colon
        groups.substr(0, 3) + ":" + groups.substr(3),  // empty group
        " " + digits,                                  // white space
        "sha256:" + groups,                            // algorithm name
        groups.substr(0, 47) + digits.substr(16),      // separated and unseparated mixed
        std::string(64, 'g'),
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(CertificateFingerprint::parse(b)) << b;
    }
}

}  // namespace
}  // namespace hub::fingerprint
