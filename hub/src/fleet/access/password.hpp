#pragma once

// Password hashes: Argon2id in PHC string form with fixed parameters. Hashing
// and verifying run on blocking workers, verifying on two threads of its
// own; at most two verifications compute at once in the process, whatever
// the number of sign-ins waiting.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/access/error.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::fleet::access {

namespace asio = boost::asio;
using Password = credentials::secret::Secret;

namespace password {

inline constexpr std::uint32_t memory_kib = 19456;
inline constexpr std::uint32_t passes = 2;
inline constexpr std::uint32_t lanes = 1;
inline constexpr std::size_t hash_bytes = 32;
inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::string_view phc_prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
inline constexpr std::size_t phc_length = 97;
// Longer passwords are never verified (and never accepted by the commands).
inline constexpr std::size_t max_password_bytes = 1024;

// The hash cannot be made, or a stored hash cannot be used.
struct HashError {
    friend bool operator==(const HashError&, const HashError&) = default;
};
std::string_view to_string(HashError);

// The full computation on the calling thread.
std::expected<std::string, HashError> hash(std::string_view password,
                                           std::span<const std::uint8_t, salt_bytes> salt);
// True on a match, false on a mismatch, HashError for a string that is not
// a usable hash.
std::expected<bool, HashError> verify(std::string_view password, std::string_view phc);

// How many verifications the process has computed so far: every way
// through a sign-in spends exactly one, which the tests count here.
std::uint64_t verifications();

// What a name without an account is verified against, so that it costs the
// same as one with an account.
extern const std::string_view dummy_hash;

}  // namespace password

// Draws the salt and hashes on a blocking worker.
asio::awaitable<std::expected<std::string, error::Error>> hash_password(Password password);

namespace login {

// `count` bytes from the operating system's random source.
std::expected<credentials::secret::Secret, error::Error> random(std::size_t count);

// Verifies against `stored`, or against the dummy hash when there is no
// account; a password over 1024 bytes costs one computation and never
// matches. Waits for one of the two verification permits.
asio::awaitable<std::expected<bool, error::Error>> password_matches(
    Password password, std::optional<std::string> stored);

}  // namespace login
}  // namespace hub::fleet::access
