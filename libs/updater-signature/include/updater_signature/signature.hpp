#pragma once

// Prehashed minisign signatures: the running BLAKE2b-512 digest of a file,
// the trusted comment, and checking a signature string over a stream of
// bytes.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater_signature/error.hpp"

namespace updater_signature::key_file {
struct PublicKey;
}

namespace updater_signature::signature {

using Digest = std::array<std::uint8_t, 64>;

// A signature string is refused above this many bytes, once trimmed.
inline constexpr std::size_t kSignatureBytes = 4096;

struct CommentFields {
    std::string file;
    std::string version;
    std::uint64_t timestamp = 0;
};

// "timestamp:T\tfile:N\tversion:V"; NotVerified when the name or version
// holds a tab, line feed or carriage return.
std::expected<std::string, SignatureError> trusted_comment(const CommentFields& fields);

// A running BLAKE2b-512 over the bytes of one file.
class Prehash {
  public:
    Prehash();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Digest finish();

  private:
    crypto_generichash_state state_;
};

class SignatureStream;

// A decoded signature string and the key that is to verify it.
class SignatureCheck {
  public:
    static std::expected<SignatureCheck, SignatureError> make(const key_file::PublicKey& key,
                                                              std::string_view signature);
    // NotVerified for a plain (not prehashed) signature or another key id.
    std::expected<SignatureStream, SignatureError> stream() const;
    // The signed comment, which a verified stream vouches for.
    const std::string& trusted_comment() const { return trusted_comment_; }

  private:
    friend class SignatureStream;
    SignatureCheck() = default;

    std::array<std::uint8_t, 2> algorithm_{};
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 64> signature_{};
    std::string trusted_comment_;
    std::array<std::uint8_t, 64> global_signature_{};
    std::array<std::uint8_t, 8> public_key_id_{};
    std::array<std::uint8_t, 32> public_key_{};
};

class SignatureStream {
  public:
    void update(std::span<const std::uint8_t> bytes) { digest_.update(bytes); }
    void update(std::string_view bytes) { digest_.update(bytes); }
    // NotVerified, or OtherVersion when the trusted comment does not hold
    // exactly one "version:" field equal to `version`.
    std::expected<void, SignatureError> finish(std::string_view version);
    // The same, and OtherFile when it does not hold exactly one "file:"
    // field equal to `file`: the one key signs every platform's file.
    std::expected<void, SignatureError> finish(std::string_view version, std::string_view file);

  private:
    friend class SignatureCheck;
    explicit SignatureStream(const SignatureCheck& check) : check_(&check) {}

    const SignatureCheck* check_;
    Prehash digest_;
};

}  // namespace updater_signature::signature
