/*
 * Checks the reading of SSH public keys and their fingerprints against tools outside the hub:
 * ssh-keygen makes real keys of six kinds, and OpenSSL encodes the hand-built blobs. Tables of
 * inputs then sit on both sides of each limit, naming the exact refusal expected, or none. The
 * last test holds fingerprint reading to the one spelling that writing produces.
 */
#include "fleet/trust/public_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <variant>
#include <vector>

#include "fleet/trust/tools.hpp"

namespace hub::fleet::trust::public_key {
namespace {

using test::blob_of;
using test::field;
using test::shell;

// Padded standard base64, by OpenSSL's encoder rather than the hub's.
std::string base64_of(const std::vector<std::uint8_t>& bytes) {
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes at the end. 20 bytes need 4 * 7 + 1 = 29.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this cuts it off.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(PublicKey, ReadsTheKeysSshKeygenMakesAndFingerprintsThemAsItDoes) {
    // `type` names the key file and labels failures, `options` goes to ssh-keygen, and `algorithm`
    // is the name expected inside the blob.
    struct Case {
        const char* type;
        const char* options;
        const char* algorithm;
    };
    const Case cases[] = {
        {"rsa", "-t rsa -b 2048", "ssh-rsa"},
        {"dsa", "-t dsa", "ssh-dss"},
        {"ecdsa256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
        {"ecdsa384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
        {"ecdsa521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
        {"ed25519", "-t ed25519", "ssh-ed25519"},
    };
    test::Scratch dir("trust-keys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string key = dir.path(c.type);
        shell(std::string("ssh-keygen -q -N '' ") + c.options + " -f " + key);
        const std::string line = test::read_text(key + ".pub");
        const std::string text = field(line, 1);

        auto read = PublicKey::from_base64(text);
        ASSERT_TRUE(read.has_value()) << display(read.error());
        EXPECT_EQ(read->algorithm(), c.algorithm);
        // The hub takes the name from within the blob; the .pub line states it separately as field
        // 0, and the two must agree.
        EXPECT_EQ(read->algorithm(), field(line, 0));
        EXPECT_EQ(read->base64(), text);

        // ssh-keygen's own fingerprint is the reference, both for what the hub computes and for
        // what it reads back.
        const std::string printed = field(shell("ssh-keygen -l -E sha256 -f " + key + ".pub"), 1);
        const Fingerprint of = Fingerprint::of_key(read->blob());
        EXPECT_EQ(of.text(), printed);
        auto back = Fingerprint::from_str(printed);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, of);
    }
}

TEST(PublicKey, RefusesTextsAndBlobsPastItsRules) {
    using Input = std::variant<std::string, std::vector<std::uint8_t>>;
    struct Case {
        const char* what;
        Input input;
        std::optional<BadKey> refused;  // none: accepted
    };
    // 8190 bytes in all, and its 10920-character text.
    const auto longest = blob_of("ssh-ed25519", kMaxBlob - 4 - 11);
    // 8190 divides by three, so the text is 8190 / 3 * 4 = 10920 characters without padding and
    // meets both limits at once.
    const std::string longest_text = base64_of(longest);
    ASSERT_EQ(longest_text.size(), kMaxText);
    // 20 bytes: one "=" of padding.
    const auto small = blob_of("ssh-ed25519", 5);
    const std::string small_text = base64_of(small);
    ASSERT_EQ(small_text.back(), '=');
    // 20 bytes leave two over after six groups of three. They take three characters and a "=", and
    // the third character has two spare bits that must be zero.
    std::string pad_bits = small_text;
    pad_bits[pad_bits.size() - 2] = 'B';  // "A" would leave the spare bits zero
    auto name_past_end = blob_of("x", 10);
    // Byte 3 is the low byte of the name's four-byte length, so the blob of 15 bytes now claims a
    // name of 100. Truncated is expected, which means the end of the blob is checked before the
    // limit of 64.
    name_past_end[3] = 100;  // above 64 as well
    auto zero_name = blob_of("", 8);
    const std::string name64(64, 'a'), name65(65, 'a');

    // Limits come in pairs, the last value accepted and the first refused. 10921 characters are no
    // valid base64 length either, yet the expected refusal is TooLong: size is judged first.
    // "AAAA-AAA" has a proper length, so only its "-" can be at fault.
    const Case cases[] = {
        {"a blob of 8190 bytes", longest, std::nullopt},
        {"a blob of 8191 bytes", blob_of("ssh-ed25519", kMaxBlob - 4 - 11 + 1), BadKey::TooLong},
        {"a text of 10920 characters", longest_text, std::nullopt},
        {"a text of 10921 characters", longest_text + "A", BadKey::TooLong},
        {"padding left out", small_text.substr(0, small_text.size() - 1), BadKey::NotBase64},
        {"non-zero pad bits", pad_bits, BadKey::NotBase64},
        {"a line break inside", small_text.substr(0, 8) + "\n" + small_text.substr(8),
         BadKey::NotBase64},
        {"a character outside the alphabet", "AAAA-AAA", BadKey::NotBase64},
        {"a blob of 3 bytes", std::vector<std::uint8_t>{0, 0, 0}, BadKey::Truncated},
        {"a name length past the end", name_past_end, BadKey::Truncated},
        {"a name of 0 characters", zero_name, BadKey::BadAlgorithm},
        {"a name of 64 characters", blob_of(name64, 1), std::nullopt},
        {"a name of 65 characters", blob_of(name65, 1), BadKey::BadAlgorithm},
        {"a name with a space", blob_of("ssh ed25519", 8), BadKey::BadAlgorithm},
        {"a name with a byte above ASCII", blob_of("ssh-\xc3\xa9", 8), BadKey::BadAlgorithm},
        {"every allowed name character", blob_of("aZ09+-.@_", 1), std::nullopt},
        {"nothing after the name", blob_of("ssh-ed25519", 0), BadKey::NoKeyData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The kind of input picks the way in: text goes through from_base64, bytes straight to
        // from_blob.
        auto read = std::visit(
            [](const auto& in) {
                if constexpr (std::is_same_v<std::decay_t<decltype(in)>, std::string>) {
                    return PublicKey::from_base64(in);
                } else {
                    return PublicKey::from_blob(in);
                }
            },
            c.input);
        if (c.refused) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), *c.refused) << display(read.error());
        } else {
            ASSERT_TRUE(read.has_value()) << display(read.error());
        }
    }
}

TEST(Fingerprint, ReadsOnlyTheTextItWrites) {
    // A SHA-256 has 256 bits and 43 characters carry 258, which leaves two spare. With the seven
    // characters of "SHA256:" that makes 50.
    const std::string made = Fingerprint::of_key(blob_of("ssh-ed25519", 32)).text();
    ASSERT_EQ(made.size(), 50u);
    std::string low_bits = made;
    // The last character carries two spare bits, which "B" sets; the hub
    // never ends a fingerprint with it.
    low_bits.back() = 'B';
    const struct {
        const char* what;
        std::string text;
        bool read;
    } cases[] = {
        {"as written", made, true},
        {"with a trailing =", made + "=", false},
        {"with its prefix in lower case", "sha256:" + made.substr(7), false},
        {"with a space before", " " + made, false},
        {"with a space after", made + " ", false},
        {"one character short", made.substr(0, 49), false},
        {"non-zero spare bits", low_bits, false},
        {"the prefix alone", "SHA256:", false},
    };
    // Reading is strict so that one key has one text; a second accepted spelling would make
    // comparing texts unreliable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Fingerprint::from_str(c.text).has_value(), c.read);
    }
}

}  // namespace
}  // namespace hub::fleet::trust::public_key
