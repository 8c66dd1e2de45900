#pragma once

// The updater key: the minisign secret key the hub signs updater archives
// with, opened once at start and refused unless it is the key named by
// PELKO_UPDATER_PUBLIC_KEY. Immutable once opened.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"
#include "fleet/credentials/secret.hpp"
#include "updater_signature/key_file.hpp"
#include "updater_signature/signature.hpp"

namespace hub::fleet::builds::publishing {

inline constexpr std::size_t kUpdaterKeyFileBytes = 4096;
// A 1024-byte password and its line end.
inline constexpr std::size_t kUpdaterPasswordFileBytes = 1026;

struct UpdaterKeyError {
    enum class Kind {
        PublicKeyUnset,
        PublicKeyInvalid,
        KeyFileUnreadable,
        PasswordFileUnreadable,
        KeyFileInvalid,
        KeyMismatch,
    };
    Kind kind = Kind::PublicKeyUnset;
    std::string io_kind;  // the failed read's kind, for the two unreadable files
    updater_signature::SignatureError signature = updater_signature::SignatureError::NotAKey;
};

// "the updater key file does not open: the password does not open the key file".
std::string display(const UpdaterKeyError& e);

namespace updater_key {

// The kind of a failed read ("entity not found", "invalid data").
struct ReadError {
    std::string kind;
};

// A file's bytes, at most `limit` of them (more is "invalid data"), in a
// buffer wiped when released. Nothing else about the file is examined.
std::expected<credentials::secret::Secret, ReadError> read_secret(const std::filesystem::path& path,
                                                                  std::size_t limit);

}  // namespace updater_key

class UpdaterKey {
  public:
    // Reads the key and password files the settings name.
    static std::expected<UpdaterKey, UpdaterKeyError> open(const config::ReleaseSettings& settings);
    static std::expected<UpdaterKey, UpdaterKeyError> from_parts(
        std::span<const std::uint8_t> key_file, std::span<const std::uint8_t> password_file,
        std::string_view public_key);

    std::expected<std::string, updater_signature::SignatureError> sign(
        const updater_signature::signature::Digest& digest,
        const updater_signature::signature::CommentFields& fields) const {
        return secret_.sign(digest, fields);
    }
    std::expected<updater_signature::signature::SignatureCheck, updater_signature::SignatureError>
    check(std::string_view signature) const {
        return updater_signature::signature::SignatureCheck::make(public_, signature);
    }
    const updater_signature::key_file::PublicKey& public_key() const { return public_; }

  private:
    UpdaterKey(updater_signature::key_file::SecretKey secret,
               updater_signature::key_file::PublicKey pub)
        : secret_(std::move(secret)), public_(pub) {}

    updater_signature::key_file::SecretKey secret_;
    updater_signature::key_file::PublicKey public_;
};

}  // namespace hub::fleet::builds::publishing
