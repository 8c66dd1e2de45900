/*
 * Makes and checks time-based one-time codes with HMAC-SHA-1. second_factor opens the account's
 * sealed secret, and accepted_step compares the code with those of the steps around the given
 * time. Nothing is stored here: the caller must save an accepted step as the account's last step,
 * or the same code passes again. base32 and otpauth_uri give the secret the form an authenticator
 * app reads, and decode_secret takes that text back to bytes.
 */
#include "fleet/access/totp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

namespace hub::fleet::access::totp {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// A to Z are 0 to 25 and 2 to 7 are 26 to 31, with small letters read as capitals. Anything else,
// the padding sign included, gives -1.
int base32_value(char c) {
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= '2' && c <= '7') {
        return c - '2' + 26;
    }
    return -1;
}

bool six_digits(std::string_view code) {
    if (code.size() != digits) {
        return false;
    }
    for (char c : code) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string context(const OperatorId& id) {
    return std::string(context_label) + id.to_string();
}

std::string base32(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    // The last bits are filled up with zeros on the right, and no padding is added. The byte ff
    // gives 11111, "7", then 111 widened to 11100, 28, "4".
    if (bits > 0) {
        out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
    }
    buffer = 0;
    return out;
}

std::optional<credentials::secret::Secret> decode_secret(std::string_view text) {
    if (text.size() != secret_text_length) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(secret_bytes);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base32_value(c);
        if (v < 0) {
            // The bytes decoded so far are already part of a secret.
            credentials::secret::wipe_buffer(out);
            return std::nullopt;
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            // The cast keeps the low eight bits, so older bits still in the buffer do no harm.
            out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    buffer = 0;
    return credentials::secret::Secret::adopt(std::move(out));
}

std::string otpauth_uri(std::span<const std::uint8_t> secret, std::string_view username) {
    std::string text = base32(secret);
    std::string uri =
        fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}",
                    issuer, username, text, issuer, digits, step_seconds);
    // Only the local copy is wiped. The returned URI still contains the secret, so the caller must
    // treat it as one.
    credentials::secret::wipe_buffer(text);
    return uri;
}

std::string code_at(std::span<const std::uint8_t> secret, std::int64_t step) {
    std::array<std::uint8_t, 8> counter{};
    auto value = static_cast<std::uint64_t>(step);
    // The counter is hashed as eight bytes, highest first: step 1 is seven zero bytes and then 01.
    for (int i = 7; i >= 0; --i) {
        counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(),
         digest.data(), &length);
    // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20-byte
    // digest. A last byte of 5a selects bytes 10 to 13.
    const std::size_t offset = digest[length - 1] & 0x0f;
    const std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                                 static_cast<std::uint32_t>(digest[offset + 3]);
    digest.fill(0);
    // Leading zeros belong to the code: a value of 1000007 gives "000007".
    return fmt::format("{:06}", binary % 1000000);
}

std::int64_t step_of(Instant at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
    // The floor of the division, also before the epoch.
    std::int64_t step = seconds / step_seconds;
    // Division truncates towards zero, so one second before the epoch would land in step 0; the
    // negative remainder moves it to -1.
    if (seconds % step_seconds < 0) {
        --step;
    }
    return step;
}

std::optional<std::int64_t> accepted_step(std::span<const std::uint8_t> secret,
                                          std::string_view code, Instant at,
                                          std::optional<std::int64_t> last_step) {
    // The comparison below indexes `code` up to `digits`, so a shorter text must not get past
    // here.
    if (code.size() != digits) {
        return std::nullopt;
    }
    const std::int64_t current = step_of(at);
    std::optional<std::int64_t> accepted;
    // The steps before and after the current one allow for a clock that is slightly off. The loop
    // does not stop at a match, so if two steps share a code, the later one is returned.
    for (std::int64_t step = current - 1; step <= current + 1; ++step) {
        if (step < 0) {
            continue;
        }
        std::string expected = code_at(secret, step);
        unsigned difference = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            // Differences are gathered over all digits without an early exit, so the time taken
            // does not tell how many were right.
            difference |= static_cast<unsigned>(expected[i] ^ code[i]);
        }
        credentials::secret::wipe_buffer(expected);
        // A step counts only once: with 100 as the last step, the code of 100 is refused and that
        // of 101 still passes.
        if (difference == 0 && (!last_step || step > *last_step)) {
            accepted = step;
        }
    }
    return accepted;
}

std::expected<SecondFactor, credentials::Error> second_factor(
    const credentials::vault::Vault& vault, const store::Account& account,
    std::optional<std::string_view> code, Instant at) {
    using Outcome = SecondFactor::Outcome;
    // Decided before the code is looked at, so a code sent for an account without a secret is
    // ignored.
    if (!account.totp_secret_enc) {
        return SecondFactor{Outcome::NotEnrolled, 0};
    }
    if (!code || !six_digits(*code)) {
        return SecondFactor{Outcome::Rejected, 0};
    }
    auto sealed = credentials::vault::Sealed::from_bytes(*account.totp_secret_enc);
    // A stored secret that cannot be read or opened is an error and not a rejection, so it is not
    // mistaken for a wrong code.
    if (!sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    auto secret = vault.open(*sealed, context(account.id));
    if (!secret) {
        return std::unexpected(std::move(secret.error()));
    }
    auto step = accepted_step(secret->bytes(), *code, at, account.totp_last_step);
    // Wiped before the result is examined, so both outcomes leave no opened secret behind.
    secret->wipe();
    if (!step) {
        return SecondFactor{Outcome::Rejected, 0};
    }
    return SecondFactor{Outcome::Accepted, *step};
}

}  // namespace hub::fleet::access::totp
