/*
 * Checks time-based one-time codes from the arithmetic up to the login decision. An instant
 * becomes a 30-second step, the step and secret give a six-digit code, and a presented code is
 * accepted only near the current step and after the last one used. The later tests cover the
 * base32 form of the secret, the enrolment URI, and second_factor, which first has to open the
 * account's sealed secret with the vault. All of them share one 20-byte secret and pass the time
 * in, so no result depends on the clock.
 */
#include "fleet/access/totp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/golden_vault.hpp"

namespace hub::fleet::access::totp {
namespace {

using namespace std::chrono;

Instant at_seconds(std::int64_t s) {
    return Instant(duration_cast<Instant::duration>(seconds(s)));
}

std::span<const std::uint8_t> rfc_secret() {
    // Static because the returned span only points at these bytes and must stay valid after the
    // call.
    static const std::string text = "12345678901234567890";
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Totp, AcceptsTheRfcSha1Vectors) {
    struct Case {
        std::int64_t time;
        const char* code;
    };
    // 1111111109 / 30 gives step 37037036 and 1111111111 gives 37037037, so two seconds across a
    // boundary change the code. Codes are text because leading zeros count, as in "005924".
    const Case cases[] = {{59, "287082"},
                          {1111111109, "081804"},
                          {1111111111, "050471"},
                          {1234567890, "005924"},
                          {2000000000, "279037"}};
    for (const auto& c : cases) {
        EXPECT_EQ(code_at(rfc_secret(), step_of(at_seconds(c.time))), c.code) << c.time;
        EXPECT_EQ(accepted_step(rfc_secret(), c.code, at_seconds(c.time), std::nullopt),
                  step_of(at_seconds(c.time)))
            << c.time;
    }
}

TEST(Totp, AcceptsOneStepEitherSideAndOnlyAfterTheLastStep) {
    const std::int64_t s = 50000000;
    // The last second of step s. Step s - 1 ended 29 seconds ago and is still accepted, so the
    // window counts whole steps, not seconds from now.
    const Instant now = at_seconds(s * 30 + 29);
    struct Case {
        std::int64_t code_step;
        std::optional<std::int64_t> last;
        std::optional<std::int64_t> want;
    };
    // The accepted step must be greater than the last one used: after s, the code of s is refused
    // as a repeat while that of s + 1 still passes. The result is the step of the code, not the
    // current one.
    const Case cases[] = {
        {s - 1, std::nullopt, s - 1},
        {s, std::nullopt, s},
        {s + 1, std::nullopt, s + 1},
        {s - 2, std::nullopt, std::nullopt},
        {s + 2, std::nullopt, std::nullopt},
        {s, s, std::nullopt},
        {s + 1, s, s + 1},
        {s - 1, s - 1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_step(rfc_secret(), code_at(rfc_secret(), c.code_step), now, c.last),
                  c.want)
            << c.code_step;
    }
    // The right code for second 59 is 287082. One digit fewer or one more must fail, so a matching
    // beginning is not enough.
    for (const char* bad : {"28708", "2870820", ""}) {
        EXPECT_EQ(accepted_step(rfc_secret(), bad, at_seconds(59), std::nullopt), std::nullopt);
    }
}

TEST(Totp, ReadsOnlyThirtyTwoBase32Characters) {
    const std::string text = base32(rfc_secret());
    EXPECT_EQ(text, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    auto upper = decode_secret(text);
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto from_lower = decode_secret(lower);
    ASSERT_TRUE(upper && from_lower);
    EXPECT_TRUE(std::ranges::equal(upper->bytes(), rfc_secret()));
    EXPECT_TRUE(std::ranges::equal(from_lower->bytes(), rfc_secret()));
    // The first two have 31 and 33 characters. The others keep the length at 32 and put in a
    // character outside the alphabet: 1, 8, padding or a blank.
    for (std::string bad : {text.substr(1), text + "A", "1" + text.substr(1), "8" + text.substr(1),
                            text.substr(1) + "=", " " + text.substr(1)}) {
        EXPECT_FALSE(decode_secret(bad).has_value()) << bad;
    }
    // Eight one-bits split into 11111 and 111 filled up to 11100, that is 31 and 28, written "7"
    // and "4" with no padding after them.
    EXPECT_EQ(base32(std::vector<std::uint8_t>{0xff}), "74");
}

TEST(Totp, WritesTheEnrolmentUri) {
    EXPECT_EQ(otpauth_uri(rfc_secret(), "alice"),
              "otpauth://totp/Pelko:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Pelko&"
              "algorithm=SHA1&digits=6&period=30");
}

TEST(Totp, SecondFactorOpensTheSealedSecretOnlyForSixDigits) {
    std::array<std::uint8_t, 32> key{7};
    auto vault = credentials::vault::Vault::from_key(key);
    store::Account account{OperatorId{events::new_uuid_v7()}, "alice", "", std::nullopt,
                           std::nullopt};
    const Instant now = at_seconds(1111111111);
    const std::string code = code_at(rfc_secret(), step_of(now));
    using O = SecondFactor::Outcome;
    // The code is right, but the account has no sealed secret yet, so the outcome is NotEnrolled
    // and not Rejected.
    EXPECT_EQ(second_factor(*vault, account, code, now)->outcome, O::NotEnrolled);

    account.totp_secret_enc = vault->seal(rfc_secret(), context(account.id))->to_bytes();
    auto accepted = second_factor(*vault, account, code, now);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->outcome, O::Accepted);
    EXPECT_EQ(accepted->step, step_of(now));
    // Once a secret is enrolled, leaving the code out is a rejection, not a way round the second
    // factor.
    EXPECT_EQ(second_factor(*vault, account, std::nullopt, now)->outcome, O::Rejected);
    EXPECT_EQ(second_factor(*vault, account, std::string_view("12a456"), now)->outcome,
              O::Rejected);

    auto other = credentials::vault::Vault::from_key(std::array<std::uint8_t, 32>{8});
    // A secret that cannot be opened comes back as an error with no outcome, which keeps a vault
    // failure apart from a wrong code.
    EXPECT_FALSE(second_factor(*other, account, code, now).has_value());
    // A malformed code never reaches the vault, so even the wrong key rejects.
    EXPECT_EQ(second_factor(*other, account, std::string_view("12 456"), now)->outcome,
              O::Rejected);
}

TEST(Totp, SecondFactorOpensASecretSealedUnderAFixedKey) {
    auto vault = credentials::vault::Vault::from_key(test::golden::vault_key());
    // The id is fixed along with the key because the context given to seal is made from the
    // account's id, and the stored bytes below belong to one such context.
    store::Account account{
        OperatorId{pg::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-aabbccddeeff").value()}, "alice", "",
        std::nullopt, std::nullopt};
    // The secret of the RFC's vectors.
    account.totp_secret_enc = test::golden::bytes(
        "011030633936393935363366333336633663404142434445464748494a4b4c4d4e4f5051525354555657"
        "e50b3644e5d64e2eb6c4b68c9ca850a4a58294f40477005e8a169bad0936eb3e741c8e57");
    auto checked = second_factor(*vault, account, std::string_view("287082"), at_seconds(59));
    ASSERT_TRUE(checked) << display(checked.error());
    EXPECT_EQ(checked->outcome, SecondFactor::Outcome::Accepted);
    // Second 59 falls in step 59 / 30 = 1.
    EXPECT_EQ(checked->step, 1);
}

}  // namespace
}  // namespace hub::fleet::access::totp
