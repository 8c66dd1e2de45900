#pragma once

// Curve25519 keys of mesh nodes: a public key names a node, a private key is
// held in wiped memory and never copied by accident.

#include <array>
#include <cstdint>
#include <span>

namespace pelko::link::mesh {

inline constexpr std::size_t key_size = 32;

// A node's public key; all zeros means "no key".
struct PublicKey {
    std::array<std::uint8_t, key_size> bytes{};

    bool is_zero() const;
    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

// 32 secret bytes (a private key or a pre-shared key), wiped when released.
class SecretKey {
  public:
    SecretKey() = default;
    explicit SecretKey(std::span<const std::uint8_t, key_size> bytes);
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();

    // An explicit copy, wiped in its turn.
    SecretKey clone() const { return SecretKey(std::span<const std::uint8_t, key_size>(bytes_)); }
    std::span<const std::uint8_t, key_size> bytes() const { return bytes_; }
    bool is_zero() const;
    // Compared in constant time.
    bool equals(const SecretKey& other) const;

  private:
    std::array<std::uint8_t, key_size> bytes_{};
};

struct KeyPair {
    SecretKey secret;
    PublicKey public_key;

    KeyPair clone() const { return KeyPair{secret.clone(), public_key}; }
};

// Makes libsodium ready; every function of the mesh calls it, so callers
// need not.
void crypto_ready();

// Random bytes from the system's source.
SecretKey random_secret();
// A fresh random key pair.
KeyPair generate_key_pair();
// The key pair of a private key (deterministic).
KeyPair key_pair_of(SecretKey secret);
PublicKey public_of(const SecretKey& secret);

}  // namespace pelko::link::mesh
