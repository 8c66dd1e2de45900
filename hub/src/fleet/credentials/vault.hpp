#pragma once

// The vault: one 32-byte key, sealing secrets with XChaCha20-Poly1305 under
// a context that names the record they belong to.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::fleet::credentials::vault {

using Bytes = std::vector<std::uint8_t>;

// The two fixed 27-byte domain labels. Stored secrets depend on them.
inline constexpr std::string_view kKeyIdLabel = "pelko-hub credential key v1";
inline constexpr std::string_view kSealingLabel = "pelko-hub sealed secret v01";
static_assert(kKeyIdLabel.size() == 27 && kSealingLabel.size() == 27);

class Sealed {
  public:
    // Parts as a store keeps them in columns.
    static std::expected<Sealed, Error> from_parts(std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   std::string_view key_id);
    // One stored value: version 1, key id length, key id, nonce, ciphertext.
    static std::expected<Sealed, Error> from_bytes(std::span<const std::uint8_t> stored);
    Bytes to_bytes() const;

    const std::string& key_id() const { return key_id_; }
    const std::array<std::uint8_t, 24>& nonce() const { return nonce_; }
    const Bytes& ciphertext() const { return ciphertext_; }

    friend bool operator==(const Sealed&, const Sealed&) = default;

  private:
    friend class Vault;
    Sealed() = default;
    std::string key_id_;
    std::array<std::uint8_t, 24> nonce_{};
    Bytes ciphertext_;
};

class Vault {
  public:
    // Reads the key file: standard base64 of exactly 32 bytes, with
    // surrounding ASCII whitespace allowed.
    static std::expected<std::shared_ptr<const Vault>, Error> from_key_file(
        const std::filesystem::path& path);
    // The same from a key already in memory (tests and tools).
    static std::shared_ptr<const Vault> from_key(const std::array<std::uint8_t, 32>& key);

    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;
    ~Vault();

    const std::string& key_id() const { return key_id_; }

    std::expected<Sealed, Error> seal(std::span<const std::uint8_t> secret,
                                      std::string_view context) const;
    std::expected<secret::Secret, Error> open(const Sealed& sealed, std::string_view context) const;

    // HMAC-SHA-256 of `data` under a key of its own for `label`, drawn from
    // the vault's: for values the hub signs and checks itself, never sealed.
    std::array<std::uint8_t, 32> tag(std::string_view label,
                                     std::span<const std::uint8_t> data) const;

  private:
    Vault() = default;
    std::array<std::uint8_t, 32> key_{};
    std::string key_id_;
};

// The associated data bound into every sealed value: length-prefixed
// sealing label, key id and context (lengths as 64-bit big-endian).
Bytes associated_data(std::string_view key_id, std::string_view context);

// Fills `out` from the operating system's random source.
std::expected<void, Error> random_bytes(std::span<std::uint8_t> out);

}  // namespace hub::fleet::credentials::vault
