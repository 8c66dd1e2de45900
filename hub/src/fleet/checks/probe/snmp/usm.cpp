/*
 * Derives SNMPv3 keys from passwords and uses them to sign, check, encrypt and decrypt messages
 * through OpenSSL. A password is first stretched into a key, which is then bound to one engine ID;
 * the result feeds either the HMAC tag or the AES cipher. The cipher also needs a vector built
 * from boots, time and salt, so both ends must use the same three values to read each other. No
 * state is kept between calls.
 */
#include "fleet/checks/probe/snmp/usm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace hub::fleet::checks::probe::snmp::usm {

namespace {

// The password stream is hashed this many bytes: 16,384 blocks of 64.
constexpr std::size_t expansion = 1'048'576;

struct DigestCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtx {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// SHA-256 over the parts in order; the context wipes its state when freed.
template <class Feed>
Key sha256(Feed&& feed) {
    std::unique_ptr<EVP_MD_CTX, DigestCtx> ctx(EVP_MD_CTX_new());
    Key out;
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        std::abort();  // no SHA-256: nothing the probe could do
    }
    // The caller pushes its parts through this callback, so key material is never joined into one
    // larger buffer first.
    feed([&](const std::uint8_t* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); });
    EVP_DigestFinal_ex(ctx.get(), out.bytes.data(), &size);
    return out;
}

}  // namespace

Key::~Key() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<Key> password_key(Bytes password) {
    if (password.empty()) {
        return std::nullopt;
    }
    return sha256([&](auto update) {
        std::uint8_t block[64];
        std::size_t at = 0;
        // 64 divides the total exactly, so the last block is always a full one.
        for (std::size_t done = 0; done < expansion; done += sizeof block) {
            for (std::uint8_t& b : block) {
                b = password[at];
                // The position carries over from block to block. A 10-byte password fills the
                // first block with six copies and four more bytes, and the next block goes on from
                // its fifth byte. The index stays in range only because an empty password was
                // turned away above.
                at = at + 1 == password.size() ? 0 : at + 1;
            }
            update(block, sizeof block);
        }
        // The block holds the password in the clear, so it is wiped before the stack space is
        // reused.
        OPENSSL_cleanse(block, sizeof block);
    });
}

Key localise(const Key& password_key, Bytes engine_id) {
    return sha256([&](auto update) {
        // With the engine ID between two copies of the key, one password gives a different key for
        // each engine.
        update(password_key.bytes.data(), password_key.bytes.size());
        update(engine_id.data(), engine_id.size());
        update(password_key.bytes.data(), password_key.bytes.size());
    });
}

std::optional<Keys> Keys::localised(Bytes auth_password, Bytes privacy_password, Bytes engine_id) {
    // Both are checked before any stretching, so the two dereferences below always find a key.
    if (auth_password.empty() || privacy_password.empty()) {
        return std::nullopt;
    }
    auto auth = password_key(auth_password);
    auto privacy = password_key(privacy_password);
    return Keys{localise(*auth, engine_id), localise(*privacy, engine_id)};
}

Tag digest(const Key& auth, Bytes message) {
    std::uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), auth.bytes.data(), static_cast<int>(auth.bytes.size()), message.data(),
         message.size(), full, &size);
    Tag out;
    // The HMAC yields 32 bytes and the tag keeps the first 24; the buffer with the other 8 is
    // wiped as well.
    std::copy_n(full, out.size(), out.begin());
    OPENSSL_cleanse(full, sizeof full);
    return out;
}

bool verify(const Key& auth, Bytes message, Bytes received) {
    // The length must be settled first, because the comparison below reads 24 bytes from both
    // sides.
    if (received.size() != tag_size) {
        return false;
    }
    const Tag expected = digest(auth, message);
    return CRYPTO_memcmp(expected.data(), received.data(), tag_size) == 0;
}

Vector vector(std::uint32_t boots, std::uint32_t time, Bytes salt) {
    Vector iv{};
    for (int i = 0; i < 4; ++i) {
        // The shifts run 24, 16, 8, 0: boots of 258 gives the bytes 0, 0, 1, 2 in places 0 to 3,
        // and time fills places 4 to 7 likewise.
        iv[i] = static_cast<std::uint8_t>(boots >> (24 - 8 * i));
        iv[4 + i] = static_cast<std::uint8_t>(time >> (24 - 8 * i));
    }
    // A salt longer than 8 bytes is cut so the copy stays inside the vector; a shorter one leaves
    // zeros at the end.
    std::copy_n(salt.begin(), std::min<std::size_t>(salt.size(), salt_size), iv.begin() + 8);
    return iv;
}

// CFB needs no padding, so the data keeps its length and can be overwritten in place. The vector
// is taken by value, and the wipe at the end touches only this copy.
void cfb(const Key& privacy, Vector iv, std::span<std::uint8_t> data, bool decrypt) {
    // CFB runs the block cipher forwards in both directions; OpenSSL's
    // 128-bit CFB mode is exactly that, with the ciphertext as feedback.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtx> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, privacy.bytes.data(), iv.data(),
                          decrypt ? 0 : 1) != 1 ||
        EVP_CipherUpdate(ctx.get(), data.data(), &written, data.data(),
                         static_cast<int>(data.size())) != 1) {
        std::abort();  // no AES-128: nothing the probe could do
    }
    OPENSSL_cleanse(iv.data(), iv.size());
}

}  // namespace hub::fleet::checks::probe::snmp::usm
