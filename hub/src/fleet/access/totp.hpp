#pragma once

// Time-based one-time codes: HMAC-SHA1, six digits, 30-second steps from the
// epoch, accepted one step either side of now and only after the last step
// that signed in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/access/store.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/vault.hpp"

namespace hub::fleet::access::totp {

using Instant = std::chrono::system_clock::time_point;

inline constexpr std::size_t secret_bytes = 20;
inline constexpr std::size_t secret_text_length = 32;
inline constexpr std::int64_t step_seconds = 30;
inline constexpr std::size_t digits = 6;
inline constexpr std::string_view issuer = "Pelko";
// The vault context of an operator's secret is this label and the operator id.
inline constexpr std::string_view context_label = "access.operators.totp_secret_enc:";

std::string context(const OperatorId& id);

// RFC 4648 base32, upper case, without fill characters.
std::string base32(std::span<const std::uint8_t> bytes);
// Exactly 32 base32 characters (lower case read as upper) to 20 bytes.
std::optional<credentials::secret::Secret> decode_secret(std::string_view text);
std::string otpauth_uri(std::span<const std::uint8_t> secret, std::string_view username);
// The six digits of one step.
std::string code_at(std::span<const std::uint8_t> secret, std::int64_t step);
std::int64_t step_of(Instant at);

// The greatest step of now - 1 .. now + 1 whose code matches and that is later
// than `last_step`.
std::optional<std::int64_t> accepted_step(std::span<const std::uint8_t> secret,
                                          std::string_view code, Instant at,
                                          std::optional<std::int64_t> last_step);

struct SecondFactor {
    enum class Outcome { NotEnrolled, Accepted, Rejected };
    Outcome outcome = Outcome::Rejected;
    std::int64_t step = 0;  // Accepted: the step that matched
};

// The check at sign-in; the vault's error when the sealed secret does not
// parse or open.
std::expected<SecondFactor, credentials::Error> second_factor(
    const credentials::vault::Vault& vault, const store::Account& account,
    std::optional<std::string_view> code, Instant at);

}  // namespace hub::fleet::access::totp
