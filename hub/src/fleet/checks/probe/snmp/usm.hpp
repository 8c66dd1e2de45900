#pragma once

// SNMPv3 user-based security at authPriv with one pair of protocols:
// HMAC-SHA-256 with a 24-byte tag and AES-128 in CFB mode. Keys come from
// the operator's passwords and the agent's engine ID; everything holding
// them is wiped when released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hub::fleet::checks::probe::snmp::usm {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t tag_size = 24;
inline constexpr std::size_t salt_size = 8;

inline constexpr std::uint8_t flag_auth = 0x01;
inline constexpr std::uint8_t flag_priv = 0x02;
inline constexpr std::uint8_t flag_reportable = 0x04;

// 32 key bytes, wiped when dropped.
struct Key {
    std::array<std::uint8_t, 32> bytes{};

    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();
};

using Tag = std::array<std::uint8_t, tag_size>;
using Salt = std::array<std::uint8_t, salt_size>;
using Vector = std::array<std::uint8_t, 16>;

// The password stretched over 1 MiB of SHA-256; nothing for an empty one.
std::optional<Key> password_key(Bytes password);
// SHA-256 of the password key, the engine ID and the password key again.
Key localise(const Key& password_key, Bytes engine_id);

struct Keys {
    Key auth;
    Key privacy;  // AES-128 uses its first 16 bytes

    // Both keys for one engine, or nothing when either password is empty.
    // Two passes over 1 MiB of hashing: run it off the I/O threads.
    static std::optional<Keys> localised(Bytes auth_password, Bytes privacy_password,
                                         Bytes engine_id);
};

// The first 24 bytes of HMAC-SHA-256 over the message.
Tag digest(const Key& auth, Bytes message);
// The received parameter is exactly 24 bytes and equals the digest
// (compared in constant time).
bool verify(const Key& auth, Bytes message, Bytes received);

// Engine boots and time big-endian, then the salt.
Vector vector(std::uint32_t boots, std::uint32_t time, Bytes salt);

// AES-128-CFB with 128-bit feedback over `data` in place.
void cfb(const Key& privacy, Vector iv, std::span<std::uint8_t> data, bool decrypt);

}  // namespace hub::fleet::checks::probe::snmp::usm
