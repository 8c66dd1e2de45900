#pragma once

// minisign public and secret key files: read (plain or as the base64 of the
// whole file, the secret key also password-protected by scrypt) and used to
// sign the prehashed form.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater_signature/bytes.hpp"
#include "updater_signature/error.hpp"
#include "updater_signature/signature.hpp"

namespace updater_signature::key_file {

using KeyId = std::array<std::uint8_t, 8>;
using Ed25519Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kPasswordBytes = 1024;

struct PublicKey {
    KeyId key_id{};
    Ed25519Key key{};

    // NotAKey for anything but a minisign public key file.
    static std::expected<PublicKey, SignatureError> from_key_file(std::string_view text);
    // The key as a setting gives it: the whole .pub file, its base64, or the
    // bare key line `minisign -G` prints for `minisign -P` ("RW..."); NotAKey
    // for anything else.
    static std::expected<PublicKey, SignatureError> from_setting(std::string_view text);

    // "Ed", the key id and the key: what signatures are verified with.
    std::array<std::uint8_t, 42> payload() const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

class SecretKey {
  public:
    // The password is ignored for a key that is not encrypted.
    static std::expected<SecretKey, SignatureError> from_key_file(
        std::span<const std::uint8_t> bytes, std::optional<std::string_view> password);

    // The signature string (the base64 of the four-line signature text) of
    // a file whose BLAKE2b-512 digest is `digest`; NotVerified when a field
    // cannot go into the trusted comment.
    std::expected<std::string, SignatureError> sign(const signature::Digest& digest,
                                                    const signature::CommentFields& fields) const;

    const KeyId& key_id() const { return key_id_; }
    const Ed25519Key& public_key() const { return public_key_; }
    PublicKey public_part() const { return {key_id_, public_key_}; }

  private:
    SecretKey() : seed_(32) {}

    Wiped seed_;
    Ed25519Key public_key_{};
    KeyId key_id_{};
};

}  // namespace updater_signature::key_file

namespace updater_signature::sealed {

inline constexpr std::size_t kSecretPayloadBytes = 158;

// True when the payload is 158 bytes and its BLAKE2b-256 checksum holds;
// compared in constant time.
bool checksum_holds(std::span<const std::uint8_t> payload);

}  // namespace updater_signature::sealed
