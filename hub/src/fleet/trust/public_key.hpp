#pragma once

// An SSH host key as a device shows it, kept in its wire form, and its
// SHA-256 fingerprint in the text form OpenSSH prints. The hub compares keys;
// it never verifies with them, so nothing past the algorithm name is decoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hub::fleet::trust::public_key {

// The longest key blob the hub keeps, and its length in padded base64.
inline constexpr std::size_t kMaxBlob = 8190;
inline constexpr std::size_t kMaxText = 10920;
inline constexpr std::size_t kMaxName = 64;

// Why bytes or a text are not a key the hub accepts.
enum class BadKey { TooLong, NotBase64, Truncated, BadAlgorithm, NoKeyData };

// "the key is longer than the hub accepts", ...
std::string_view display(BadKey bad);
inline std::string describe(BadKey bad) {
    return std::string(display(bad));
}

class PublicKey {
  public:
    // The middle field of an OpenSSH public-key line: canonical padded
    // standard base64 of a key blob.
    static std::expected<PublicKey, BadKey> from_base64(std::string_view text);
    // A key blob: a big-endian 32-bit name length, the algorithm name, then
    // at least one byte of key data.
    static std::expected<PublicKey, BadKey> from_blob(std::span<const std::uint8_t> blob);

    // The algorithm name at the start of the blob ("ssh-ed25519", ...).
    std::string_view algorithm() const;
    // The whole blob in padded standard base64: the stored text form.
    std::string base64() const;
    const std::vector<std::uint8_t>& blob() const { return blob_; }

    // Keys are the same key when their blobs are the same bytes.
    friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob_ == b.blob_; }

  private:
    PublicKey(std::vector<std::uint8_t> blob, std::size_t name_len)
        : blob_(std::move(blob)), name_len_(name_len) {}

    std::vector<std::uint8_t> blob_;
    std::size_t name_len_ = 0;
};

// "SHA256:" and the 43 characters of the unpadded base64 of the digest.
class Fingerprint {
  public:
    // Of the whole blob, its length field included, as ssh-keygen -l does.
    static Fingerprint of_key(std::span<const std::uint8_t> blob);
    // Exactly the text `of_key` makes for some 32 bytes: nothing trimmed, the
    // prefix in its case, no padding.
    static std::optional<Fingerprint> from_str(std::string_view text);

    const std::string& text() const { return text_; }

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

  private:
    explicit Fingerprint(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace hub::fleet::trust::public_key
