// DES, MD5, AES-128 and modular exponentiation for the VNC sign-ins. Single
// DES lives only in OpenSSL's legacy provider, which is loaded into a
// private library context so that nothing else in the process can reach it.

#include "vnc/auth.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

namespace gateway::vnc::auth {

namespace {

// Computes the client's replies for two VNC sign-ins. The password reply encrypts the challenge
// with DES, taken from a context set up on first use. The Apple reply checks the server's numbers,
// derives a shared secret, hashes it into an AES key and encrypts the credentials with it. Both go
// through the same ECB helper, and OpenSSL failures come back as an error value.
struct LegacyContext {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* des = nullptr;
};

const LegacyContext& legacy() {
    // The static is initialised once, even with several threads calling. If the provider does not
    // load, des stays null and ecb reports failure on each later call.
    static LegacyContext c = [] {
        LegacyContext out;
        out.ctx = OSSL_LIB_CTX_new();
        if (out.ctx != nullptr && OSSL_PROVIDER_load(out.ctx, "legacy") != nullptr) {
            out.des = EVP_CIPHER_fetch(out.ctx, "DES-ECB", nullptr);
        }
        return out;
    }();
    return c;
}

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Clears the number's memory before freeing it, as these hold the private exponent and the shared
// secret.
struct Bn {
    BIGNUM* p = BN_new();
    ~Bn() { BN_clear_free(p); }
};

struct BnCtx {
    BN_CTX* p = BN_CTX_secure_new();
    ~BnCtx() { BN_CTX_free(p); }
};

// ECB without padding of whole blocks.
bool ecb(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* in, std::size_t n,
         unsigned char* out) {
    CipherCtx c;
    int len = 0;
    int fin = 0;
    // The chain stops at the first failing step, so a null context or cipher is never used. With
    // padding off, n must be a multiple of the cipher's block size or the final step fails.
    return c.p != nullptr && cipher != nullptr &&
           EVP_EncryptInit_ex2(c.p, cipher, key, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(c.p, 0) == 1 &&
           EVP_EncryptUpdate(c.p, out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(c.p, out + len, &fin) == 1 &&
           static_cast<std::size_t>(len + fin) == n;
}

// VNC takes the password's bits in the opposite order to DES keys: 0x61 becomes 0x86.
std::uint8_t reversed(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = static_cast<std::uint8_t>(r << 1 | ((b >> i) & 1));
    }
    return r;
}

// The number's big-endian bytes, zero-filled in front to `length`.
bool padded(const BIGNUM* n, std::size_t length, unsigned char* out) {
    // The fixed width matters: a result with leading zero bytes would otherwise come out shorter,
    // and the shared secret would hash to a different key.
    return BN_bn2binpad(n, out, static_cast<int>(length)) == static_cast<int>(length);
}

}  // namespace

std::expected<std::array<std::uint8_t, 16>, AuthError> vnc_password_answer(
    std::span<const std::uint8_t, 16> challenge, std::string_view password) {
    // Shorter passwords leave zero bytes at the end of the key; bytes after the eighth have no
    // effect.
    std::array<unsigned char, 8> key{};
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
        key[i] = reversed(static_cast<std::uint8_t>(password[i]));
    }
    std::array<std::uint8_t, 16> out{};
    const bool ok = ecb(legacy().des, key.data(), challenge.data(), 16, out.data());
    // Wiped before the result is looked at, so the failure path leaves no key behind either.
    wipe(key.data(), key.size());
    if (!ok) {
        return std::unexpected(AuthError::Failed);
    }
    return out;
}

std::expected<std::string, AuthError> apple_answer(const AppleChallenge& challenge,
                                                   std::string_view username,
                                                   std::string_view password,
                                                   std::span<const std::uint8_t> private_key,
                                                   std::span<const std::uint8_t, 128> padding) {
    // Each credential gets a 64-byte field that must also hold a closing zero byte, hence 63.
    if (username.size() > 63 || password.size() > 63) {
        return std::unexpected(AuthError::TooLong);
    }
    const std::size_t length = challenge.prime.size();
    // The prime must be 1024 to 4096 bits long as sent, and a nonzero first byte keeps a small
    // number from passing under a long length.
    if (length < 128 || length > 512 || challenge.server_key.size() != length ||
        static_cast<unsigned char>(challenge.prime[0]) == 0 || challenge.generator < 2) {
        return std::unexpected(AuthError::Invalid);
    }
    Bn p, y, g, x, own, shared, limit;
    BnCtx ctx;
    if (!p.p || !y.p || !g.p || !x.p || !own.p || !shared.p || !limit.p || !ctx.p) {
        return std::unexpected(AuthError::Failed);
    }
    BN_bin2bn(reinterpret_cast<const unsigned char*>(challenge.prime.data()),
              static_cast<int>(length), p.p);
    BN_bin2bn(reinterpret_cast<const unsigned char*>(challenge.server_key.data()),
              static_cast<int>(length), y.p);
    BN_set_word(g.p, challenge.generator);
    // 1 < y < p - 1, p odd.
    BN_copy(limit.p, p.p);
    BN_sub_word(limit.p, 1);
    // A server key of 1 or p - 1 would make the shared secret 1 or p - 1 whatever the private key
    // is.
    if (!BN_is_odd(p.p) || BN_cmp(y.p, BN_value_one()) <= 0 || BN_cmp(y.p, limit.p) >= 0) {
        return std::unexpected(AuthError::Invalid);
    }
    // The flag makes BN_mod_exp use its constant-time method for the secret exponent. That method
    // needs an odd modulus, which the check above ensures.
    BN_set_flags(x.p, BN_FLG_CONSTTIME);
    BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), x.p);
    // The own public key is g^x mod p and the shared secret is y^x mod p.
    if (BN_mod_exp(own.p, g.p, x.p, p.p, ctx.p) != 1 ||
        BN_mod_exp(shared.p, y.p, x.p, p.p, ctx.p) != 1) {
        return std::unexpected(AuthError::Failed);
    }
    WipedBytes shared_bytes(length);
    WipedBytes aes_key(16);
    WipedBytes block(128);
    std::string answer(128 + length, '\0');
    unsigned int md_len = 0;
    bool ok =
        padded(shared.p, length, shared_bytes.data()) &&
        EVP_Digest(shared_bytes.data(), length, aes_key.data(), &md_len, EVP_md5(), nullptr) == 1 &&
        md_len == 16;
    if (ok) {
        // The order matters: padding fills the whole block first, then the credentials overwrite
        // it. For the name "bob", bytes 0 to 2 are the name, byte 3 is zero and 4 to 63 stay
        // padding; the password starts at 64.
        std::copy(padding.begin(), padding.end(), block.data());
        std::copy(username.begin(), username.end(), block.data());
        block.data()[username.size()] = 0;
        std::copy(password.begin(), password.end(), block.data() + 64);
        block.data()[64 + password.size()] = 0;
        // The answer is 128 encrypted bytes followed by the public key at the prime's length, so a
        // 256-byte prime gives 384 bytes.
        ok = ecb(EVP_aes_128_ecb(), aes_key.data(), block.data(), 128,
                 reinterpret_cast<unsigned char*>(answer.data())) &&
             padded(own.p, length, reinterpret_cast<unsigned char*>(answer.data()) + 128);
    }
    if (!ok) {
        return std::unexpected(AuthError::Failed);
    }
    return answer;
}

}  // namespace gateway::vnc::auth
