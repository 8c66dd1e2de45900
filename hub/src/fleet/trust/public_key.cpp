/*
 * Parses SSH public keys and their SHA-256 fingerprints, and writes both back as text. Base64
 * input is decoded and then goes through the same structural checks as raw bytes, so a key built
 * either way has a valid algorithm name followed by data. Fingerprints are made from a key's bytes
 * or read from text, and both ways end in the same spelling, which lets callers compare them as
 * strings.
 */
#include "fleet/trust/public_key.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>

namespace hub::fleet::trust::public_key {

namespace {

constexpr std::string_view kPrefix = "SHA256:";
// A digest has 32 bytes, or 256 bits. At 6 bits a character, 42 characters hold 252, so a 43rd
// carries the last 4.
constexpr std::size_t kDigestText = 43;

// Uses explicit ASCII ranges, so the result does not depend on the locale.
bool name_byte(std::uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '+' ||
           b == '-' || b == '.' || b == '@' || b == '_';
}

// Strict base64 of `variant`: no white space, nothing after the last
// quantum, and the spare bits of the last character zero (libsodium refuses
// the rest). `limit` bounds the decoded length.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, int variant,
                                                std::size_t limit) {
    // The buffer is as large as the limit, so text that decodes to more makes the call fail
    // instead of being cut short.
    std::vector<std::uint8_t> out(limit);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, variant) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
    // The encoded length counts a terminating zero, which is removed below.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating zero
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

std::string_view display(BadKey bad) {
    switch (bad) {
        case BadKey::TooLong:
            return "the key is longer than the hub accepts";
        case BadKey::NotBase64:
            return "the key is not valid base64";
        case BadKey::Truncated:
            return "the key ends inside its algorithm name";
        case BadKey::BadAlgorithm:
            return "the key's algorithm name is not valid";
        case BadKey::NoKeyData:
            return "the key has no key data after its algorithm name";
    }
    return "the key is not valid base64";
}

std::expected<PublicKey, BadKey> PublicKey::from_base64(std::string_view text) {
    // Bounds the text before any buffer is allocated or decoding starts.
    if (text.size() > kMaxText) {
        return std::unexpected(BadKey::TooLong);
    }
    auto blob = decode(text, sodium_base64_VARIANT_ORIGINAL, kMaxBlob);
    if (!blob) {
        return std::unexpected(BadKey::NotBase64);
    }
    return from_blob(*blob);
}

std::expected<PublicKey, BadKey> PublicKey::from_blob(std::span<const std::uint8_t> blob) {
    const std::size_t length = blob.size();
    if (length > kMaxBlob) {
        return std::unexpected(BadKey::TooLong);
    }
    if (length < 4) {
        return std::unexpected(BadKey::Truncated);
    }
    // The name's length is a big-endian 32-bit number: 00 00 00 0B gives 11, the length of
    // "ssh-ed25519". Widening first keeps the top byte's shift in range.
    const std::uint64_t name_len = std::uint64_t(blob[0]) << 24 | std::uint64_t(blob[1]) << 16 |
                                   std::uint64_t(blob[2]) << 8 | std::uint64_t(blob[3]);
    // Subtracts from the length, known to be at least 4, so a huge claimed name cannot overflow a
    // sum.
    if (name_len > length - 4) {
        return std::unexpected(BadKey::Truncated);
    }
    if (name_len == 0 || name_len > kMaxName) {
        return std::unexpected(BadKey::BadAlgorithm);
    }
    for (std::size_t i = 0; i < name_len; ++i) {
        if (!name_byte(blob[4 + i])) {
            return std::unexpected(BadKey::BadAlgorithm);
        }
    }
    // With an 11-byte name, a blob of exactly 15 bytes ends here; one more byte passes, since the
    // key data itself is not examined.
    if (length == 4 + name_len) {
        return std::unexpected(BadKey::NoKeyData);
    }
    return PublicKey(std::vector<std::uint8_t>(blob.begin(), blob.end()),
                     static_cast<std::size_t>(name_len));
}

std::string_view PublicKey::algorithm() const {
    // Skips the 4 length bytes. The view points into this key's own bytes and must not outlive
    // them.
    return {reinterpret_cast<const char*>(blob_.data()) + 4, name_len_};
}

std::string PublicKey::base64() const {
    return encode(blob_, sodium_base64_VARIANT_ORIGINAL);
}

Fingerprint Fingerprint::of_key(std::span<const std::uint8_t> blob) {
    const auto digest = sha256(blob);
    return Fingerprint(std::string(kPrefix) +
                       encode(digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
}

std::optional<Fingerprint> Fingerprint::from_str(std::string_view text) {
    // Demands exactly 7 + 43 = 50 characters, so surrounding white space or base64 padding is
    // refused.
    if (text.size() != kPrefix.size() + kDigestText || !text.starts_with(kPrefix)) {
        return std::nullopt;
    }
    auto digest =
        decode(text.substr(kPrefix.size()), sodium_base64_VARIANT_ORIGINAL_NO_PADDING, 32);
    if (!digest || digest->size() != 32) {
        return std::nullopt;
    }
    // Keeps the given text; strict decoding leaves one spelling per digest, so it equals what
    // of_key() would write.
    return Fingerprint(std::string(text));
}

}  // namespace hub::fleet::trust::public_key
