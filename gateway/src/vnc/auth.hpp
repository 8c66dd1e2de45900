#pragma once

// The answers of the VNC sign-ins: the classic password challenge (single
// DES) and Apple's Diffie-Hellman sign-in (security type 30).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "secret.hpp"

namespace gateway::vnc::auth {

struct AppleChallenge {
    std::uint16_t generator = 0;
    std::string prime;       // big-endian, key length bytes
    std::string server_key;  // big-endian, key length bytes
};

enum class AuthError { TooLong, Invalid, Failed };

// DES of the challenge's two halves under the password's first 8 bytes,
// each bit-reversed.
std::expected<std::array<std::uint8_t, 16>, AuthError> vnc_password_answer(
    std::span<const std::uint8_t, 16> challenge, std::string_view password);

// The 128 encrypted credential bytes and the own public key, padded.
std::expected<std::string, AuthError> apple_answer(const AppleChallenge& challenge,
                                                   std::string_view username,
                                                   std::string_view password,
                                                   std::span<const std::uint8_t> private_key,
                                                   std::span<const std::uint8_t, 128> padding);

}  // namespace gateway::vnc::auth
