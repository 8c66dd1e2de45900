#pragma once

// Mesh keys and their texts: a node's public key (`DeviceKey`, shown by its
// fingerprint), its private key and the hub's pre-shared key (both secret:
// they show the placeholder, and only `reveal` gives their text).

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mesh/keys.hpp"
#include "redacted/redacted.hpp"
#include "tunnel/error.hpp"

namespace pelko::link::tunnel {

inline constexpr std::string_view device_key_prefix = "nodekey:";
inline constexpr std::string_view private_key_prefix = "privkey:";
inline constexpr std::string_view preshared_key_prefix = "psk:";

// A node's public key; all zeros is "no key".
struct DeviceKey {
    mesh::PublicKey key;

    bool is_zero() const { return key.is_zero(); }
    // The first 4 bytes of the SHA-256 digest of the raw key, as 8 hex digits.
    std::string fingerprint() const;
    // "nodekey:" and 64 lowercase hex digits (also its JSON form).
    std::string text() const;
    static std::expected<DeviceKey, Error> parse(std::string_view text);

    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
    friend auto operator<=>(const DeviceKey&, const DeviceKey&) = default;
};

class PrivateKey : public redacted::Secret {
  public:
    PrivateKey() = default;
    explicit PrivateKey(mesh::SecretKey k) : key_(std::move(k)) {}
    PrivateKey clone() const { return PrivateKey(key_.clone()); }

    static PrivateKey generate();
    static std::expected<PrivateKey, Error> parse(std::string_view text);
    // "privkey:" and 64 lowercase hex digits.
    std::string reveal() const;
    bool is_zero() const { return key_.is_zero(); }
    DeviceKey public_key() const;
    const mesh::SecretKey& secret() const { return key_; }

  private:
    mesh::SecretKey key_;
};

class PresharedKey : public redacted::Secret {
  public:
    PresharedKey() = default;
    explicit PresharedKey(mesh::SecretKey k) : key_(std::move(k)) {}
    PresharedKey clone() const { return PresharedKey(key_.clone()); }

    static PresharedKey generate();
    static std::expected<PresharedKey, Error> parse(std::string_view text);
    // "psk:" and 64 lowercase hex digits, 68 characters.
    std::string reveal() const;
    bool is_zero() const { return key_.is_zero(); }
    // Compared in constant time.
    bool equals(const PresharedKey& other) const { return key_.equals(other.key_); }
    const mesh::SecretKey& secret() const { return key_; }

  private:
    mesh::SecretKey key_;
};

// The X25519 private key of 32 seed bytes (clamped as RFC 7748 says).
PrivateKey private_key_from_seed(std::span<const std::uint8_t, 32> seed);

}  // namespace pelko::link::tunnel

// A device key is shown and logged by its fingerprint.
template <>
struct fmt::formatter<pelko::link::tunnel::DeviceKey> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const pelko::link::tunnel::DeviceKey& k, Context& ctx) const {
        const std::string f = k.fingerprint();
        return fmt::formatter<std::string_view>::format(f, ctx);
    }
};
