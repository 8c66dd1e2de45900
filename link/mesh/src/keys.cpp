// Curve25519 keys over libsodium.

#include "mesh/keys.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace pelko::link::mesh {

// Runs sodium_init() once per process, however many threads arrive together; the functions below
// that draw or derive keys call it first.
void crypto_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            // Without a working random source no key can be made safely.
            std::abort();
        }
    });
}

bool PublicKey::is_zero() const {
    return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

SecretKey::SecretKey(std::span<const std::uint8_t, key_size> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Moving a std::array of bytes only copies it, so the source is wiped by hand to leave a single
// copy of the secret.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this check, a self-move would wipe the key it is meant to keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        sodium_memzero(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

SecretKey::~SecretKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

bool SecretKey::is_zero() const {
    return sodium_is_zero(bytes_.data(), bytes_.size()) == 1;
}

bool SecretKey::equals(const SecretKey& other) const {
    // Takes the same time wherever the bytes differ, so timing does not tell how much of a key
    // matched.
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

SecretKey random_secret() {
    crypto_ready();
    std::array<std::uint8_t, key_size> raw;
    randombytes_buf(raw.data(), raw.size());
    SecretKey k(raw);
    // The constructor copied the bytes, so the stack copy is cleared too.
    sodium_memzero(raw.data(), raw.size());
    return k;
}

PublicKey public_of(const SecretKey& secret) {
    crypto_ready();
    PublicKey p;
    crypto_scalarmult_base(p.bytes.data(), secret.bytes().data());
    return p;
}

KeyPair key_pair_of(SecretKey secret) {
    // The public key must be derived before the move, which zeroes `secret`.
    const PublicKey p = public_of(secret);
    return KeyPair{std::move(secret), p};
}

KeyPair generate_key_pair() {
    return key_pair_of(random_secret());
}

}  // namespace pelko::link::mesh
