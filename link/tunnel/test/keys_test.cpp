// Key texts, fingerprints, keys from seeds, and that secrets never show.

#include "tunnel/keys.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tunnel/address.hpp"

namespace pelko::link::tunnel {
namespace {

// Checks the key types only through their public calls: the text from reveal() or text() goes back
// through parse(), and private keys are compared by the public key derived from them. Generated
// keys differ on each run, so those tests assert lengths, prefixes and relations, while fixed
// inputs pin exact characters. The tests share no state and need no order.
TEST(Keys, FingerprintIsTakenOverTheRawKey) {
    EXPECT_EQ(DeviceKey{}.fingerprint(), "66687aad");
    EXPECT_EQ(fmt::format("{}", DeviceKey{}), "66687aad");
    EXPECT_TRUE(DeviceKey{}.is_zero());
}

TEST(Keys, TextsReadBackAsTheSameKey) {
    const PrivateKey k = PrivateKey::generate();
    const std::string text = k.reveal();
    // Eight characters of "privkey:" and two hex digits for each of the 32 key bytes, 72 in all.
    EXPECT_EQ(text.size(), 8u + 64u);
    EXPECT_TRUE(text.starts_with("privkey:"));
    auto back = PrivateKey::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key(), k.public_key());

    const DeviceKey d = k.public_key();
    EXPECT_TRUE(d.text().starts_with("nodekey:"));
    EXPECT_EQ(DeviceKey::parse(d.text()), d);
    // An all-zero device key still parses, whereas the two secret kinds refuse that value.
    EXPECT_EQ(DeviceKey::parse("nodekey:" + std::string(64, '0'))->is_zero(), true);

    const PresharedKey p = PresharedKey::generate();
    EXPECT_EQ(p.reveal().size(), 68u);
    auto pb = PresharedKey::parse(p.reveal());
    ASSERT_TRUE(pb);
    EXPECT_TRUE(pb->equals(p));
}

TEST(Keys, RefusesTextsThatAreNotKeys) {
    // Sixteen digits four times over; substr(1) leaves 63, so appending "g" restores the length
    // and only the bad digit can cause the refusal.
    const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        bool psk_ok;
        bool private_ok;
        bool device_ok;
    };
    const Case cases[] = {
        {"psk:" + hex64, true, false, false},
        {"psk:" + hex64.substr(1), false, false, false},        // 63 digits
        {"psk:" + hex64 + "0", false, false, false},            // 65 digits
        {"psk:" + hex64.substr(1) + "g", false, false, false},  // not a hex digit
        {"psk:" + std::string(64, '0'), false, false, false},   // all zeros
        {"privkey:" + hex64, false, true, false},
        {"privkey:" + std::string(64, '0'), false, false, false},  // all zeros
        {"nodekey:" + hex64, false, false, true},
        {"nodekey:" + hex64.substr(2), false, false, false},
        {hex64, false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every text goes to all three parsers, so a well-formed key of one kind must also be
        // refused as the other two.
        auto p = PresharedKey::parse(c.text);
        EXPECT_EQ(p.has_value(), c.psk_ok);
        if (!p) {
            EXPECT_EQ(p.error().kind, Error::Kind::NotAKey);
            // The refused text is not echoed.
            EXPECT_EQ(display(p.error()), "tunnel: the text is not a key");
        }
        EXPECT_EQ(PrivateKey::parse(c.text).has_value(), c.private_ok);
        EXPECT_EQ(DeviceKey::parse(c.text).has_value(), c.device_ok);
    }
}

TEST(Keys, SeedsAreClampedIntoPrivateKeys) {
    std::array<std::uint8_t, 32> ones;
    ones.fill(0xff);
    const std::string a = private_key_from_seed(ones).reveal();
    // Clamping clears the low three bits of the first byte: 0xff becomes 0xf8.
    EXPECT_EQ(a.substr(8, 2), "f8");
    // The last byte starts at digit 62 (31 * 2) after the prefix; its top bit is cleared and the
    // next one set, so 0xff gives 7f and 0x00 gives 40.
    EXPECT_EQ(a.substr(8 + 62, 2), "7f");
    std::array<std::uint8_t, 32> zeros{};
    const std::string b = private_key_from_seed(zeros).reveal();
    EXPECT_EQ(b.substr(8, 2), "00");
    EXPECT_EQ(b.substr(8 + 62, 2), "40");
    // The same seed, the same key.
    EXPECT_EQ(private_key_from_seed(ones).public_key(), private_key_from_seed(ones).public_key());
}

TEST(Keys, SecretsShowOnlyThePlaceholder) {
    const PrivateKey k = PrivateKey::generate();
    const PresharedKey p = PresharedKey::generate();
    const Address a = address_on(*own_relay("relay.example"), k, p);
    // Key prefixes are cut off so that bare digits printed without them are still found.
    const std::string hidden[] = {k.reveal().substr(8), p.reveal().substr(4), a.reveal()};
    std::ostringstream streamed;
    streamed << k << p << a;
    const std::string shown[] = {fmt::format("{}", k), fmt::format("{} {}", p, a),
                                 fmt::format("{:>20}", k), streamed.str()};
    for (const auto& s : shown) {
        // Requiring the placeholder keeps empty output from passing.
        EXPECT_NE(s.find("[redacted]"), std::string::npos) << s;
        for (const auto& h : hidden) {
            EXPECT_EQ(s.find(h), std::string::npos) << s;
        }
    }
}

}  // namespace
}  // namespace pelko::link::tunnel
