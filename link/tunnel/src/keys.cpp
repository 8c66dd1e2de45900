// Key texts, fingerprints and keys from seeds.

#include "tunnel/keys.hpp"

#include <openssl/sha.h>
#include <sodium.h>

namespace pelko::link::tunnel {

namespace {

// Indexed by a value from 0 to 15. Lowercase here is what makes key texts and fingerprints
// lowercase.
constexpr char digits[] = "0123456789abcdef";

// Two digits per byte, the high half first: 0x4f gives "4f".
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size() * 2);
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Capitals are accepted too, so a key typed in capitals parses, though its text comes back in
// lowercase. The -1 lets key_bytes tell a foreign character from the digit 0.
int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The 32 bytes after `prefix`, or nothing when the text is not exactly the
// prefix and 64 hex digits. The bytes are wiped by the caller's key.
bool key_bytes(std::string_view text, std::string_view prefix, std::array<std::uint8_t, 32>& out) {
    // The exact length is checked first, so the indexes up to 63 below stay inside the text. A
    // device key has 8 + 64 = 72 characters.
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // Clears the bytes decoded before the bad digit, so a failed parse leaves no part of a
            // key in out.
            sodium_memzero(out.data(), out.size());
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Shared by both secret key types, which differ only in their prefix. A key of all zeros is
// refused like a malformed text, since zero stands for a key that is not set.
std::expected<mesh::SecretKey, Error> secret_of(std::string_view text, std::string_view prefix) {
    std::array<std::uint8_t, 32> raw{};
    const bool ok = key_bytes(text, prefix, raw);
    mesh::SecretKey k(raw);
    // The raw copy is wiped before the outcome is looked at, so success and failure both pass
    // through it.
    sodium_memzero(raw.data(), raw.size());
    if (!ok || k.is_zero()) {
        return std::unexpected(Error::of(Error::Kind::NotAKey));
    }
    return k;
}

}  // namespace

std::string DeviceKey::fingerprint() const {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d;
    SHA256(key.bytes.data(), key.bytes.size(), d.data());
    // Eight digits are for showing, not for identity: different keys can share a fingerprint, so
    // compare the keys themselves.
    return hex(std::span(d).first(4));
}

std::string DeviceKey::text() const {
    return std::string(device_key_prefix) + hex(key.bytes);
}

// There is no zero check as in secret_of: 64 zeros parse, and give the "no key" value that is_zero
// reports.
std::expected<DeviceKey, Error> DeviceKey::parse(std::string_view text) {
    DeviceKey k;
    if (!key_bytes(text, device_key_prefix, k.key.bytes)) {
        return std::unexpected(Error::of(Error::Kind::NotAKey));
    }
    return k;
}

PrivateKey PrivateKey::generate() {
    return PrivateKey(mesh::generate_key_pair().secret);
}

std::expected<PrivateKey, Error> PrivateKey::parse(std::string_view text) {
    auto k = secret_of(text, private_key_prefix);
    if (!k) {
        return std::unexpected(k.error());
    }
    return PrivateKey(std::move(*k));
}

std::string PrivateKey::reveal() const {
    return std::string(private_key_prefix) + hex(key_.bytes());
}

// Derived from the secret on each call and not stored, so the two cannot drift apart.
DeviceKey PrivateKey::public_key() const {
    return DeviceKey{mesh::public_of(key_)};
}

PresharedKey PresharedKey::generate() {
    return PresharedKey(mesh::random_secret());
}

std::expected<PresharedKey, Error> PresharedKey::parse(std::string_view text) {
    auto k = secret_of(text, preshared_key_prefix);
    if (!k) {
        return std::unexpected(k.error());
    }
    return PresharedKey(std::move(*k));
}

std::string PresharedKey::reveal() const {
    return std::string(preshared_key_prefix) + hex(key_.bytes());
}

// The same seed gives the same key each time, so the seed is as secret as the key.
PrivateKey private_key_from_seed(std::span<const std::uint8_t, 32> seed) {
    std::array<std::uint8_t, 32> b;
    std::copy(seed.begin(), seed.end(), b.begin());
    // Clamping clears the low three bits of the first byte, then clears the top bit of the last
    // byte and sets the one below it. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
    b[0] &= 0xF8;
    b[31] &= 0x7F;
    b[31] |= 0x40;
    mesh::SecretKey k(b);
    sodium_memzero(b.data(), b.size());
    return PrivateKey(std::move(k));
}

}  // namespace pelko::link::tunnel
