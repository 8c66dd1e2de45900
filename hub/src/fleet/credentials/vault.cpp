/*
 * Seals secrets with an authenticated cipher under a key read from a file or passed in, and opens
 * them again. seal draws a fresh nonce and binds the key id and the caller's context into the
 * authentication; open has to be given the same context. A sealed value travels as separate parts
 * or as one byte string, and from_bytes ends in from_parts, so both forms meet the same checks.
 * The key id is derived from the key, which lets open tell another key from damaged data.
 */
#include "fleet/credentials/vault.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "text.hpp"

namespace hub::fleet::credentials::vault {

namespace {

using secret::wipe_buffer;

constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Code below writes 24 and 32 as plain numbers, so a mismatch with the library has to stop the
// build.
static_assert(kTag == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// The cipher's plaintext limit, 2^38 - 64 bytes.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// Most significant byte first: 27 becomes seven zero bytes and then 0x1b.
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void append(Bytes& out, std::string_view s) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
               reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

// Independent of the locale, and unlike isspace it does not count the vertical tab.
bool is_ascii_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Reads the whole file into `out`, wiping what it held on failure.
std::error_code read_file(const std::filesystem::path& path, Bytes& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {errno, std::generic_category()};
    }
    // The base64 of 32 bytes is 44 characters, so a usual key file fits in one read.
    std::uint8_t chunk[512];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Take errno first, since close may overwrite it.
            std::error_code ec(errno, std::generic_category());
            sodium_memzero(chunk, sizeof chunk);
            ::close(fd);
            return ec;
        }
        if (n == 0) {
            break;
        }
        // Grow by hand so that no copy of the key is left behind unwiped.
        if (out.size() + n > out.capacity()) {
            // With an empty buffer and n = 44 this reserves max(0, 44) = 44 bytes; later rounds at
            // least double. After the swap the insert below fits without reallocating.
            Bytes bigger;
            bigger.reserve(std::max<std::size_t>(out.capacity() * 2, out.size() + n));
            bigger.assign(out.begin(), out.end());
            wipe_buffer(out);
            out.swap(bigger);
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    sodium_memzero(chunk, sizeof chunk);
    ::close(fd);
    return {};
}

// The first 8 bytes of SHA-256 over label and key, as 16 lowercase hex digits. The same key gives
// the same id in every process, which the comparison in open relies on.
std::string key_id_of(const std::array<std::uint8_t, 32>& key) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kKeyIdLabel.data()),
                              kKeyIdLabel.size());
    crypto_hash_sha256_update(&state, key.data(), key.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    sodium_memzero(&state, sizeof state);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 8; ++i) {
        id.push_back(hex[digest[i] >> 4]);
        id.push_back(hex[digest[i] & 0xf]);
    }
    sodium_memzero(digest, sizeof digest);
    return id;
}

}  // namespace

// Each field follows its own length, so different inputs cannot run together into the same bytes:
// key id "ab" with context "c" differs from "a" with "bc". Any change to this layout makes values
// already sealed fail to open.
Bytes associated_data(std::string_view key_id, std::string_view context) {
    Bytes ad;
    // Three 8-byte lengths and the 27-byte label: 24 + 27 = 51.
    ad.reserve(51 + key_id.size() + context.size());
    put_u64(ad, kSealingLabel.size());
    append(ad, kSealingLabel);
    put_u64(ad, key_id.size());
    append(ad, key_id);
    put_u64(ad, context.size());
    append(ad, context);
    return ad;
}

std::array<std::uint8_t, 32> Vault::tag(std::string_view label,
                                        std::span<const std::uint8_t> data) const {
    // The label's key: HMAC of the label under the vault's key, so that no
    // tag is ever made with the sealing key itself.
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> key{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key_.data(), key_.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                  label.size());
    crypto_auth_hmacsha256_final(&state, key.data());
    std::array<std::uint8_t, 32> out{};
    // The second pass reuses the state, now keyed with the label's key, and is the one that takes
    // in the data.
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(key.data(), key.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

// getrandom may return fewer bytes than asked for, so the loop goes on from where it stopped: if
// 10 of 24 bytes arrive, it asks for 14 more at offset 10. An empty span succeeds without a call.
std::expected<void, Error> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(
                Error{Error::Kind::Random, {}, std::strerror(errno), std::nullopt});
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<Sealed, Error> Sealed::from_parts(std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> ciphertext,
                                                std::string_view key_id) {
    // The ciphertext ends in the 16-byte tag, so exactly 16 bytes is a sealed empty secret and
    // less cannot be valid. The limit of 255 comes from the single length byte in to_bytes.
    if (nonce.size() != 24 || ciphertext.size() < kTag || key_id.empty() || key_id.size() > 255) {
        return std::unexpected(Error::of(Error::Kind::Malformed));
    }
    Sealed s;
    std::copy(nonce.begin(), nonce.end(), s.nonce_.begin());
    s.ciphertext_.assign(ciphertext.begin(), ciphertext.end());
    s.key_id_ = std::string(key_id);
    return s;
}

std::expected<Sealed, Error> Sealed::from_bytes(std::span<const std::uint8_t> stored) {
    auto malformed = std::unexpected(Error::of(Error::Kind::Malformed));
    if (stored.size() < 2 || stored[0] != 1) {
        return malformed;
    }
    std::size_t l = stored[1];
    // The size check above keeps the subtraction from wrapping. A value that ends right after the
    // nonce passes here and is refused by from_parts for its empty ciphertext.
    if (stored.size() - 2 < l + 24) {
        return malformed;
    }
    const std::string_view key_id(reinterpret_cast<const char*>(stored.data() + 2), l);
    if (!text::is_utf8(key_id)) {
        return malformed;
    }
    // With a key id of 16 bytes the nonce starts at 18 and the ciphertext at 42.
    return from_parts(stored.subspan(2 + l, 24), stored.subspan(26 + l), key_id);
}

Bytes Sealed::to_bytes() const {
    // The cast to one byte below would cut a longer length. from_parts refuses such ids and
    // key_id_of makes 16 characters, so this guards an invariant, not input.
    if (key_id_.size() > 255) {
        throw std::logic_error("key ids are at most 255 bytes");
    }
    Bytes out;
    out.reserve(26 + key_id_.size() + ciphertext_.size());
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(key_id_.size()));
    append(out, key_id_);
    out.insert(out.end(), nonce_.begin(), nonce_.end());
    out.insert(out.end(), ciphertext_.begin(), ciphertext_.end());
    return out;
}

Vault::~Vault() {
    sodium_memzero(key_.data(), key_.size());
}

std::shared_ptr<const Vault> Vault::from_key(const std::array<std::uint8_t, 32>& key) {
    // make_shared cannot reach the private constructor. The key is copied in, so the caller still
    // has to wipe its own array.
    std::shared_ptr<Vault> v(new Vault());
    v->key_ = key;
    v->key_id_ = key_id_of(v->key_);
    return v;
}

std::expected<std::shared_ptr<const Vault>, Error> Vault::from_key_file(
    const std::filesystem::path& path) {
    Bytes file;
    if (auto ec = read_file(path, file)) {
        // A read that fails partway leaves the earlier bytes in the buffer.
        wipe_buffer(file);
        return std::unexpected(Error{Error::Kind::KeyFile, ec, std::nullopt, std::nullopt});
    }
    std::size_t begin = 0, end = file.size();
    while (begin < end && is_ascii_space(file[begin])) {
        ++begin;
    }
    while (end > begin && is_ascii_space(file[end - 1])) {
        --end;
    }
    std::array<std::uint8_t, 32> key{};
    std::size_t key_len = 0;
    const char* b64_end = nullptr;
    // Standard alphabet, padding required; libsodium refuses non-zero
    // trailing bits and a buffer that would overflow.
    int rc = sodium_base642bin(key.data(), key.size(),
                               reinterpret_cast<const char*>(file.data() + begin), end - begin,
                               nullptr, &key_len, &b64_end, sodium_base64_VARIANT_ORIGINAL);
    // Given b64_end, the decoder does not report stopping early as a failure, so the end position
    // shows whether text was left over. A shorter key, say 16 bytes, also decodes without error,
    // hence the length check below.
    bool whole = b64_end == reinterpret_cast<const char*>(file.data() + end);
    wipe_buffer(file);
    if (rc != 0 || !whole || key_len != 32) {
        sodium_memzero(key.data(), key.size());
        return std::unexpected(Error::of(Error::Kind::KeyFormat));
    }
    auto v = from_key(key);
    sodium_memzero(key.data(), key.size());
    return v;
}

std::expected<Sealed, Error> Vault::seal(std::span<const std::uint8_t> secret,
                                         std::string_view context) const {
    Sealed out;
    // A nonce must not repeat under one key; 24 random bytes make that negligibly likely. Sealing
    // the same secret twice therefore gives different ciphertexts.
    if (auto r = random_bytes(out.nonce_); !r) {
        return std::unexpected(r.error());
    }
    if (secret.size() > kMaxPlaintext) {
        throw std::logic_error("a secret held in memory is far below the cipher's length limit");
    }
    Bytes work;
    // Room for the tag is reserved before the secret is copied in; otherwise the resize could
    // reallocate and free a plaintext copy unwiped.
    work.reserve(secret.size() + kTag);
    work.assign(secret.begin(), secret.end());
    work.resize(secret.size() + kTag);
    auto ad = associated_data(key_id_, context);
    unsigned long long clen = 0;
    // Encrypts in place, so the ciphertext overwrites the plaintext: a 10-byte secret fills all 26
    // bytes of the buffer.
    crypto_aead_xchacha20poly1305_ietf_encrypt(work.data(), &clen, work.data(), secret.size(),
                                               ad.data(), ad.size(), nullptr, out.nonce_.data(),
                                               key_.data());
    out.ciphertext_ = std::move(work);
    out.key_id_ = key_id_;
    return out;
}

std::expected<secret::Secret, Error> Vault::open(const Sealed& sealed,
                                                 std::string_view context) const {
    // Checked first, so that a value sealed under another key is reported as such and not as a
    // failed decryption.
    if (sealed.key_id_ != key_id_) {
        return std::unexpected(Error::of(Error::Kind::WrongKey));
    }
    const auto& c = sealed.ciphertext_;
    // The first test keeps the subtraction in the second from wrapping.
    if (c.size() < kTag || c.size() - kTag > kMaxPlaintext) {
        return std::unexpected(Error::of(Error::Kind::Decrypt));
    }
    Bytes work(c.begin(), c.end());
    auto ad = associated_data(sealed.key_id_, context);
    unsigned long long mlen = 0;
    // A wrong context, a changed nonce and a damaged ciphertext all fail the tag check and give
    // the same error.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(work.data(), &mlen, nullptr, work.data(),
                                                   work.size(), ad.data(), ad.size(),
                                                   sealed.nonce_.data(), key_.data()) != 0) {
        wipe_buffer(work);
        return std::unexpected(Error::of(Error::Kind::Decrypt));
    }
    // Zero the tag bytes that now trail the plaintext before shrinking.
    sodium_memzero(work.data() + mlen, work.size() - mlen);
    // Shrinking a vector does not reallocate, so adopt receives the very buffer that was decrypted
    // in, and the Secret wipes it later.
    work.resize(mlen);
    return secret::Secret::adopt(std::move(work));
}

}  // namespace hub::fleet::credentials::vault
