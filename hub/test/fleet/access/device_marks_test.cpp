#include "fleet/access/device_marks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "encoding/base64url.hpp"

namespace hub::fleet::access {
namespace {

namespace marks = device_marks;
using namespace std::chrono_literals;
using Instant = marks::Instant;

std::shared_ptr<const credentials::vault::Vault> vault_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return credentials::vault::Vault::from_key(key);
}

store::Account account(std::string username, std::string hash) {
    store::Account a;
    a.id = OperatorId{*pg::Uuid::parse("0190e1b2-0000-7000-8000-000000000001")};
    a.username = std::move(username);
    a.password_hash = std::move(hash);
    return a;
}

const Instant made_at = Instant(std::chrono::seconds(1'800'000'000));

// A mark counts only as this hub's key made it, within its lifetime, for
// the account as it stands: changing the key, any byte of the mark, the
// account's name or its password hash, or letting its year pass, ends it.
TEST(DeviceMarks, CountOnlyAsTheHubMadeThemForTheAccountAsItStands) {
    const auto vault = vault_of(7);
    const auto alice = marks::account_of(*vault, account("alice", "$argon2id$one"));
    const auto text = marks::make(*vault, alice, made_at);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), (marks::mark_bytes * 4 + 2) / 3);
    const auto id = marks::check(*vault, *text, alice, made_at + 1h);
    ASSERT_TRUE(id);
    EXPECT_NE(marks::make(*vault, alice, made_at), text) << "each mark its own id";

    struct Case {
        const char* what;
        std::optional<sign_ins::Mark> got;
        bool counts;
    };
    const auto raw = encoding::base64url::decode(*text).value();
    const auto changed = [&](std::size_t at) {
        auto bytes = raw;
        bytes[at] ^= 0x01;
        return encoding::base64url::encode(bytes);
    };
    const Case cases[] = {
        {"as made, a year less a second later",
         marks::check(*vault, *text, alice, made_at + marks::lifetime - 1s), true},
        {"a year later", marks::check(*vault, *text, alice, made_at + marks::lifetime), false},
        {"made a minute ahead of the clock", marks::check(*vault, *text, alice, made_at - 60s),
         true},
        {"made further ahead", marks::check(*vault, *text, alice, made_at - 61s), false},
        {"another hub's key", marks::check(*vault_of(8), *text, alice, made_at), false},
        {"another password",
         marks::check(*vault, *text, marks::account_of(*vault, account("alice", "$argon2id$two")),
                      made_at),
         false},
        {"another name",
         marks::check(*vault, *text, marks::account_of(*vault, account("bob", "$argon2id$one")),
                      made_at),
         false},
        {"its version changed", marks::check(*vault, changed(0), alice, made_at), false},
        {"its id changed", marks::check(*vault, changed(3), alice, made_at), false},
        {"its time changed", marks::check(*vault, changed(20), alice, made_at), false},
        {"its account changed", marks::check(*vault, changed(30), alice, made_at), false},
        {"its tag changed", marks::check(*vault, changed(marks::mark_bytes - 1), alice, made_at),
         false},
        {"cut short", marks::check(*vault, text->substr(0, text->size() - 1), alice, made_at),
         false},
        {"one character more", marks::check(*vault, *text + "A", alice, made_at), false},
        {"padded", marks::check(*vault, *text + "=", alice, made_at), false},
        {"empty", marks::check(*vault, "", alice, made_at), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.has_value(), c.counts) << c.what;
        if (c.got) {
            EXPECT_EQ(*c.got, *id) << c.what;
        }
    }
    const auto cookie = marks::cookie(*text);
    EXPECT_EQ(cookie.value, "__Host-pelko-mark=" + *text +
                                "; Max-Age=31536000; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_TRUE(cookie.sensitive);
}

// Marks an outsider makes, from random bytes of the right length or a real
// mark changed at random places, never count (seed printed).
TEST(DeviceMarks, ForgedOnesNeverCount) {
    const auto seed = static_cast<unsigned>(std::random_device()());
    std::mt19937 random(seed);
    const auto vault = vault_of(9);
    const auto alice = marks::account_of(*vault, account("alice", "$argon2id$one"));
    const auto raw = encoding::base64url::decode(marks::make(*vault, alice, made_at).value());
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> bytes = *raw;
        if (i % 2 == 0) {
            for (auto& b : bytes) {
                b = static_cast<std::uint8_t>(random());
            }
            bytes[0] = 1;
        } else {
            for (int k = 1 + static_cast<int>(random() % 4); k > 0; --k) {
                bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
            }
        }
        if (bytes == *raw) {
            continue;
        }
        ASSERT_FALSE(marks::check(*vault, encoding::base64url::encode(bytes), alice, made_at + 1h))
            << "seed " << seed << ", try " << i;
    }
}

}  // namespace
}  // namespace hub::fleet::access
