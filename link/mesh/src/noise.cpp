// Noise XX and XXpsk0 with X25519, ChaCha20-Poly1305 (IETF) and BLAKE2b, over
// libsodium: HMAC and HKDF are built from BLAKE2b as the Noise framework
// defines them (block of 128 bytes, hash of 64). The ChaCha20-Poly1305 of
// longer texts goes through OpenSSL where it can, whose vector code seals
// several times as many bytes a second on one core; both give the same bytes.

#include "mesh/noise.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace pelko::link::mesh {

namespace {

// HMAC pads its key to this length. BLAKE2b works on blocks of 128 bytes, so the padded key fills
// exactly one block ahead of the text.
constexpr std::size_t block_size = 128;
using Hash = std::array<std::uint8_t, hash_size>;

// Wipes a fixed buffer when it leaves scope.
template <std::size_t N>
struct Wiped {
    std::array<std::uint8_t, N> bytes{};
    // sodium_memzero is a wipe the compiler may not drop, unlike a plain memset of memory about to
    // die. It runs on early returns too, which mix_dh relies on when the exchange fails.
    ~Wiped() { sodium_memzero(bytes.data(), N); }
};

// Hashes the parts as one joined text, with no lengths or separators between them. The result is
// written only after every part is absorbed, so `out` may be the same memory as one of the parts.
void hash_of(Hash& out, std::initializer_list<std::span<const std::uint8_t>> parts) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, hash_size);
    for (auto p : parts) {
        crypto_generichash_update(&st, p.data(), p.size());
    }
    crypto_generichash_final(&st, out.data(), hash_size);
    sodium_memzero(&st, sizeof st);
}

// HMAC in two passes: hash(outer pad, hash(inner pad, parts)). The parts are streamed into the
// inner hash, so callers can join pieces without copying them into one buffer.
void hmac(Hash& out, std::span<const std::uint8_t> key,
          std::initializer_list<std::span<const std::uint8_t>> parts) {
    // Every key here is a chaining key or an HKDF temporary, never above a
    // block.
    Wiped<block_size> inner;
    Wiped<block_size> outer;
    for (std::size_t i = 0; i < block_size; ++i) {
        // A key shorter than the block counts as padded with zeros. With a 64-byte chaining key,
        // bytes 64 to 127 of the pads are therefore plain 0x36 and 0x5c.
        const std::uint8_t k = i < key.size() ? key[i] : 0;
        inner.bytes[i] = k ^ 0x36;
        outer.bytes[i] = k ^ 0x5c;
    }
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, hash_size);
    crypto_generichash_update(&st, inner.bytes.data(), block_size);
    for (auto p : parts) {
        crypto_generichash_update(&st, p.data(), p.size());
    }
    Wiped<hash_size> mid;
    crypto_generichash_final(&st, mid.bytes.data(), hash_size);
    // The same state is started afresh for the outer pass, so the one wipe at the end covers what
    // both passes left in it.
    crypto_generichash_init(&st, nullptr, 0, hash_size);
    crypto_generichash_update(&st, outer.bytes.data(), block_size);
    crypto_generichash_update(&st, mid.bytes.data(), hash_size);
    crypto_generichash_final(&st, out.data(), hash_size);
    sodium_memzero(&st, sizeof st);
}

// HKDF of the Noise framework: up to three outputs of a hash each.
void hkdf(const Hash& ck, std::span<const std::uint8_t> input, Hash* o1, Hash* o2, Hash* o3) {
    Wiped<hash_size> temp;
    // Extract step: the chaining key is the HMAC key and the input is the message. The input may
    // be empty, as in split, and still gives a usable temporary key.
    hmac(temp.bytes, ck, {input});
    const std::uint8_t one = 1, two = 2, three = 3;
    hmac(*o1, temp.bytes, {{&one, 1}});
    // Each output after the first is chained to the one before: o2 = HMAC(temp, o1 then 2) and o3
    // = HMAC(temp, o2 then 3). So o1 and o2 must both be real buffers, and o1 must stay unchanged
    // until o2 is made; only o3 may be null.
    hmac(*o2, temp.bytes, {*o1, {&two, 1}});
    if (o3 != nullptr) {
        hmac(*o3, temp.bytes, {*o2, {&three, 1}});
    }
}

// A cipher key is 32 bytes while an HKDF output is 64. Noise cuts the output to its first 32
// bytes, and both peers must cut it the same way.
SecretKey first_half(const Hash& h) {
    return SecretKey(std::span<const std::uint8_t, key_size>(h.data(), key_size));
}

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// From this many bytes of text OpenSSL's faster rounds outweigh what its
// context costs to set up for each message (about a microsecond).
constexpr std::size_t openssl_from = 2048;

// OpenSSL's ChaCha20-Poly1305, fetched once; none where the library's
// providers lack it.
const EVP_CIPHER* chacha_poly() {
    // A function-local static is set up once even when several threads arrive together. A null
    // result is kept as well, so a failed fetch is not tried again and every later call goes to
    // libsodium.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// A context keyed for one record (freeing it wipes the key), or none when
// OpenSSL cannot give one.
Context keyed(const SecretKey& key, const std::array<std::uint8_t, 12>& nonce, bool sealing,
              std::span<const std::uint8_t> ad) {
    const EVP_CIPHER* cipher = chacha_poly();
    Context ctx(cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr);
    if (!ctx) {
        return ctx;
    }
    const int started =
        sealing ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.bytes().data(), nonce.data(), nullptr)
                : EVP_DecryptInit_ex2(ctx.get(), cipher, key.bytes().data(), nonce.data(), nullptr);
    int n = 0;
    // An update with a null output feeds associated data rather than text. It must come after the
    // key and nonce are set and before any text; empty data is skipped. Lengths are passed to
    // OpenSSL as int, so callers must keep them within that range.
    if (started != 1 || (!ad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, ad.data(),
                                                         static_cast<int>(ad.size())) != 1)) {
        ctx.reset();
    }
    return ctx;
}

// Seals `plain` into `out` (its size and the tag's) with OpenSSL; false when
// OpenSSL failed, and libsodium then seals instead.
bool sealed_by_openssl(const SecretKey& key, const std::array<std::uint8_t, 12>& nonce,
                       std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                       std::uint8_t* out) {
    Context ctx = keyed(key, nonce, true, ad);
    int n = 0;
    int last = 0;
    // The steps run in this order and stop at the first failure: text, final, then the tag, which
    // OpenSSL can give only once the final call is done. The tag goes straight after the text, the
    // same layout libsodium writes, so either library can open what the other sealed.
    return ctx &&
           (plain.empty() || EVP_EncryptUpdate(ctx.get(), out, &n, plain.data(),
                                               static_cast<int>(plain.size())) == 1) &&
           EVP_EncryptFinal_ex(ctx.get(), out + n, &last) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size),
                               out + plain.size()) == 1;
}

// Refused means the tag was checked and did not match, which is a final answer. NotTried means
// OpenSSL never reached a verdict, so the caller asks libsodium.
enum class Opened { Yes, Refused, NotTried };

// Opens `cipher` (text and tag) into `out` with OpenSSL.
Opened opened_by_openssl(const SecretKey& key, const std::array<std::uint8_t, 12>& nonce,
                         std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                         std::uint8_t* out) {
    Context ctx = keyed(key, nonce, false, ad);
    // The caller must have checked that `cipher` holds at least a tag, or this subtraction would
    // wrap round.
    const std::size_t text = cipher.size() - tag_size;
    // The tag is only read.
    auto* tag = const_cast<std::uint8_t*>(cipher.data() + text);
    int n = 0;
    if (!ctx ||
        (text > 0 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, cipher.data(), static_cast<int>(text)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag) !=
            1) {
        return Opened::NotTried;
    }
    int last = 0;
    // The final call is what compares the tag. By then the text has already been written to `out`,
    // so on Refused the caller has to wipe it.
    return EVP_DecryptFinal_ex(ctx.get(), out + n, &last) == 1 ? Opened::Yes : Opened::Refused;
}

// The 12-byte nonce is four zero bytes and then the counter in little-endian order, as Noise lays
// it down for ChaChaPoly. For n = 258 (0x0102), byte 4 is 2, byte 5 is 1 and the rest are 0.
void nonce_bytes(std::uint64_t n, std::array<std::uint8_t, 12>& out) {
    out.fill(0);
    for (int i = 0; i < 8; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
}

}  // namespace

// The name is more than a label: start puts its bytes into the first hash, so changing one letter
// gives different keys and breaks the handshake with peers that use the old name.
std::string_view protocol_name(Pattern p) {
    return p == Pattern::XX ? "Noise_XX_25519_ChaChaPoly_BLAKE2b"
                            : "Noise_XXpsk0_25519_ChaChaPoly_BLAKE2b";
}

std::string_view display(const NoiseError& e) {
    switch (e.kind) {
        case NoiseError::Kind::Malformed:
            return "a mesh message has the wrong length";
        case NoiseError::Kind::Unopened:
            return "a mesh message does not open with its key";
        case NoiseError::Kind::WrongPeer:
            return "the mesh peer is not the one expected";
        case NoiseError::Kind::WeakKey:
            return "the mesh peer's key gives no shared secret";
        case NoiseError::Kind::Exhausted:
            return "the nonces of a mesh key are used up";
        case NoiseError::Kind::TooLong:
            return "a mesh message is too long";
        case NoiseError::Kind::OutOfTurn:
            return "a mesh handshake step came out of turn";
    }
    // Reached only if `kind` holds a value that none of the cases names, so that every path
    // returns a text.
    return "a mesh message has the wrong length";
}

// Appends to `out` and leaves what it already holds, which lets the handshake build a message
// piece by piece. Without a key the text passes through unchanged and no tag is added. `plain`
// must not point into `out`, since growing the vector can move its memory.
std::expected<void, NoiseError> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                                     std::span<const std::uint8_t> plain,
                                                     std::vector<std::uint8_t>& out) {
    if (!has_key_) {
        out.insert(out.end(), plain.begin(), plain.end());
        return {};
    }
    const std::size_t at = out.size();
    out.resize(at + plain.size() + tag_size);
    auto r = encrypt_to(ad, plain, out.data() + at);
    if (!r) {
        // Drops the room made for the record, so after a failure the caller sees `out` at its
        // former length.
        out.resize(at);
    }
    return r;
}

// `out` must have room for the text plus a tag when there is a key, and for the text alone when
// there is none.
std::expected<void, NoiseError> CipherState::encrypt_to(std::span<const std::uint8_t> ad,
                                                        std::span<const std::uint8_t> plain,
                                                        std::uint8_t* out) {
    if (!has_key_) {
        std::memmove(out, plain.data(), plain.size());
        return {};
    }
    // The last nonce is reserved; a key that reaches it is finished.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(NoiseError{NoiseError::Kind::Exhausted});
    }
    std::array<std::uint8_t, 12> n;
    nonce_bytes(nonce_, n);
    // Short texts go straight to libsodium; longer ones go there only if OpenSSL fails. Both use
    // the same key and nonce over the same text, so the fallback seals the same record and not a
    // second one.
    if (plain.size() < openssl_from || !sealed_by_openssl(key_, n, ad, plain, out)) {
        unsigned long long written = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(),
                                                  ad.data(), ad.size(), nullptr, n.data(),
                                                  key_.bytes().data());
    }
    // The counter moves on after each sealed record, because using one nonce twice under one key
    // would expose both texts and let tags be forged.
    ++nonce_;
    return {};
}

std::expected<void, NoiseError> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                                     std::span<const std::uint8_t> cipher,
                                                     std::vector<std::uint8_t>& out) {
    if (!has_key_) {
        out.insert(out.end(), cipher.begin(), cipher.end());
        return {};
    }
    const std::size_t at = out.size();
    // A record shorter than a tag makes no room here; decrypt_to turns it down as Malformed before
    // it touches the output.
    if (cipher.size() >= tag_size) {
        out.resize(at + cipher.size() - tag_size);
    }
    auto r = decrypt_to(ad, cipher, out.data() + at);
    if (!r) {
        out.resize(at);
    }
    return r;
}

std::expected<std::span<std::uint8_t>, NoiseError> CipherState::decrypt_in_place(
    std::span<const std::uint8_t> ad, std::span<std::uint8_t> cipher) {
    if (!has_key_) {
        return cipher;
    }
    // The tag lies after the text, so opening over the text leaves it to be
    // checked.
    auto r = decrypt_to(ad, cipher, cipher.data());
    if (!r) {
        return std::unexpected(r.error());
    }
    return cipher.first(cipher.size() - tag_size);
}

std::expected<void, NoiseError> CipherState::decrypt_to(std::span<const std::uint8_t> ad,
                                                        std::span<const std::uint8_t> cipher,
                                                        std::uint8_t* out) {
    // Mirrors the limit on sealing: the highest counter ever used is 2^64 - 2.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(NoiseError{NoiseError::Kind::Exhausted});
    }
    if (cipher.size() < tag_size) {
        return std::unexpected(NoiseError{NoiseError::Kind::Malformed});
    }
    std::array<std::uint8_t, 12> n;
    nonce_bytes(nonce_, n);
    const std::size_t text = cipher.size() - tag_size;
    Opened opened =
        text < openssl_from ? Opened::NotTried : opened_by_openssl(key_, n, ad, cipher, out);
    if (opened == Opened::NotTried) {
        unsigned long long written = 0;
        opened = crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, cipher.data(),
                                                           cipher.size(), ad.data(), ad.size(),
                                                           n.data(), key_.bytes().data()) == 0
                     ? Opened::Yes
                     : Opened::Refused;
    }
    if (opened != Opened::Yes) {
        // Clears whatever was written before the tag was found wrong, so unproven text never
        // reaches the caller. When opening in place, this also destroys the ciphertext, so the
        // record cannot be tried again.
        sodium_memzero(out, text);
        return std::unexpected(NoiseError{NoiseError::Kind::Unopened});
    }
    // Only a record that opened advances the counter. Nonces are not sent, so both sides must
    // count alike: a record sealed with counter 5 does not open while this side still expects 4.
    ++nonce_;
    return {};
}

std::expected<void, NoiseError> Transport::seal(std::span<const std::uint8_t> plain,
                                                std::vector<std::uint8_t>& out) {
    // The flag is set by a failed open, so trouble in the receiving direction stops sending as
    // well. A failed seal does not set it.
    if (broken_.load(std::memory_order_relaxed)) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    if (plain.size() > max_plaintext) {
        return std::unexpected(NoiseError{NoiseError::Kind::TooLong});
    }
    return send_.encrypt({}, plain, out);
}

std::expected<void, NoiseError> Transport::seal_to(std::span<const std::uint8_t> plain,
                                                   std::uint8_t* out) {
    if (broken_.load(std::memory_order_relaxed)) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    if (plain.size() > max_plaintext) {
        return std::unexpected(NoiseError{NoiseError::Kind::TooLong});
    }
    return send_.encrypt_to({}, plain, out);
}

std::expected<void, NoiseError> Transport::open(std::span<const std::uint8_t> record,
                                                std::vector<std::uint8_t>& out) {
    if (broken_.load(std::memory_order_relaxed)) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    if (record.size() > max_message) {
        // An oversized record ends the transport just as a bad tag does. Since the counters are
        // implied by order, one record that cannot be opened leaves no way to get back in step.
        broken_.store(true, std::memory_order_relaxed);
        return std::unexpected(NoiseError{NoiseError::Kind::TooLong});
    }
    auto r = receive_.decrypt({}, record, out);
    if (!r) {
        broken_.store(true, std::memory_order_relaxed);
    }
    return r;
}

std::expected<std::span<std::uint8_t>, NoiseError> Transport::open_in_place(
    std::span<std::uint8_t> record) {
    if (broken_.load(std::memory_order_relaxed)) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    if (record.size() > max_message) {
        broken_.store(true, std::memory_order_relaxed);
        return std::unexpected(NoiseError{NoiseError::Kind::TooLong});
    }
    auto r = receive_.decrypt_in_place({}, record);
    if (!r) {
        broken_.store(true, std::memory_order_relaxed);
    }
    return r;
}

Handshake::~Handshake() {
    sodium_memzero(ck_.data(), ck_.size());
    sodium_memzero(h_.data(), h_.size());
}

std::expected<Handshake, NoiseError> Handshake::start(HandshakeOptions o) {
    // Libsodium has to be initialised before its other calls, and every handshake begins here.
    crypto_ready();
    Handshake hs;
    hs.pattern_ = o.pattern;
    hs.initiator_ = o.initiator;
    hs.s_ = std::move(o.local);
    if (o.pattern == Pattern::XXpsk0) {
        // A missing or all-zero pre-shared key is refused at the start, since it would add no
        // secret. With the plain XX pattern, a key given in the options is not stored or used.
        if (!o.psk || o.psk->is_zero()) {
            return std::unexpected(NoiseError{NoiseError::Kind::WeakKey});
        }
        hs.psk_ = std::move(o.psk);
    }
    hs.expected_ = o.expected_remote;
    hs.e_ = std::move(o.ephemeral);
    const std::string_view name = protocol_name(o.pattern);
    // Both names fit in a hash, so they are taken as they are, padded.
    std::copy(name.begin(), name.end(), hs.h_.begin());
    // The chaining key takes the padded name before the prologue is mixed in, so the prologue
    // affects only `h_`. It is mixed even when empty. Peers whose prologues differ find out at the
    // first message part that carries a tag.
    hs.ck_ = hs.h_;
    hs.mix_hash(o.prologue);
    return hs;
}

// Steps 0 and 2 belong to the initiator and step 1 to the responder. A failed handshake (-1) or a
// finished one (3 and above) is nobody's turn.
bool Handshake::writes_next() const {
    return step_ >= 0 && step_ < 3 && ((step_ % 2 == 0) == initiator_);
}

// Empty until read has decrypted the peer's static key: in message 2 for the initiator, in message
// 3 for the responder. It is set before the rest of that message is checked, so rely on it only
// once that read has succeeded.
std::optional<PublicKey> Handshake::remote_static() const {
    return rs_;
}

// Ends the handshake for good: with step -1, write, read and split all answer OutOfTurn. A call
// out of turn does not come through here, so it leaves a running handshake as it was.
std::expected<void, NoiseError> Handshake::fail(NoiseError::Kind k) {
    step_ = -1;
    e_.reset();
    psk_.reset();
    sodium_memzero(ck_.data(), ck_.size());
    sodium_memzero(h_.data(), h_.size());
    cipher_ = CipherState();
    return std::unexpected(NoiseError{k});
}

// Folds data into the running hash: h = hash(h, data). Both peers must mix the same bytes in the
// same order, because the hash is the associated data of every encrypted handshake part.
void Handshake::mix_hash(std::span<const std::uint8_t> data) {
    Hash next;
    hash_of(next, {h_, data});
    h_ = next;
}

// Turns new secret input into the next chaining key and a fresh cipher key. The old chaining key
// feeds the derivation, so each key depends on all the inputs mixed before it.
void Handshake::mix_key(std::span<const std::uint8_t> input) {
    Hash ck, k;
    hkdf(ck_, input, &ck, &k, nullptr);
    ck_ = ck;
    cipher_ = CipherState(first_half(k));
    sodium_memzero(ck.data(), ck.size());
    sodium_memzero(k.data(), k.size());
}

// Used for the pre-shared key. The middle output goes into the transcript hash, so the handshake
// hash depends on that key too, not just the cipher.
void Handshake::mix_key_and_hash(std::span<const std::uint8_t> input) {
    Hash ck, h, k;
    hkdf(ck_, input, &ck, &h, &k);
    ck_ = ck;
    mix_hash(h);
    cipher_ = CipherState(first_half(k));
    sodium_memzero(ck.data(), ck.size());
    sodium_memzero(h.data(), h.size());
    sodium_memzero(k.data(), k.size());
}

std::expected<void, NoiseError> Handshake::mix_dh(const SecretKey& local, const PublicKey& remote) {
    Wiped<key_size> shared;
    // crypto_scalarmult fails when the shared result is all zeros, which happens with low-order
    // public keys. Going on would derive a key that anyone could work out.
    if (crypto_scalarmult(shared.bytes.data(), local.bytes().data(), remote.bytes.data()) != 0) {
        return std::unexpected(NoiseError{NoiseError::Kind::WeakKey});
    }
    mix_key(shared.bytes);
    return {};
}

std::expected<void, NoiseError> Handshake::encrypt_and_hash(std::span<const std::uint8_t> plain,
                                                            std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    if (auto r = cipher_.encrypt(h_, plain, out); !r) {
        return r;
    }
    // Mixes only what this call appended, tag included; `out` may already hold earlier parts of
    // the message that were mixed on their own.
    mix_hash(std::span<const std::uint8_t>(out).subspan(at));
    return {};
}

std::expected<void, NoiseError> Handshake::decrypt_and_hash(std::span<const std::uint8_t> cipher,
                                                            std::vector<std::uint8_t>& out) {
    if (auto r = cipher_.decrypt(h_, cipher, out); !r) {
        return r;
    }
    // The hash takes the ciphertext as received, not the opened text, to match what the writer
    // mixed. It comes after opening because the writer used the earlier hash as associated data.
    mix_hash(cipher);
    return {};
}

std::expected<std::vector<std::uint8_t>, NoiseError> Handshake::write(
    std::span<const std::uint8_t> payload) {
    if (!writes_next()) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    std::vector<std::uint8_t> out;
    // Message 2 is the longest: 32 for the ephemeral key, 48 for the sealed static key, then the
    // payload and its 16-byte tag. With an empty payload that makes 96 bytes, against 64 for
    // message 3 and 32 for message 1 in XX.
    out.reserve(96 + payload.size() + tag_size);
    const bool psk = pattern_ == Pattern::XXpsk0;
    const bool responder = !initiator_;
    if (step_ == 0 || step_ == 1) {
        if (step_ == 0 && psk) {
            mix_key_and_hash(psk_->bytes());
        }
        // -> e (message 1) and <- e (message 2)
        if (!e_) {
            // An ephemeral key pair given in the options is used as it is; otherwise one is made
            // at this side's first write. It is kept because later messages need its secret.
            e_ = generate_key_pair();
        }
        out.insert(out.end(), e_->public_key.bytes.begin(), e_->public_key.bytes.end());
        mix_hash(e_->public_key.bytes);
        if (psk) {
            // Patterns with a pre-shared key also mix the ephemeral public key into the chaining
            // key. This makes the key that seals message 1 differ from one handshake to the next
            // though the pre-shared key stays the same.
            mix_key(e_->public_key.bytes);
        }
    }
    if (step_ == 1) {
        // <- ee, s, es
        if (auto r = mix_dh(e_->secret, re_); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
        if (auto r = encrypt_and_hash(s_.public_key.bytes, out); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
        // The responder's side of es: its static secret with the initiator's ephemeral key. The
        // payload that follows is sealed under the key this gives.
        if (auto r = mix_dh(s_.secret, re_); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
    }
    if (step_ == 2) {
        // -> s, se
        if (auto r = encrypt_and_hash(s_.public_key.bytes, out); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
        // The initiator's side of se. Only the holder of the static secret can derive the key that
        // seals the payload, which is how the initiator proves its identity.
        if (auto r = mix_dh(s_.secret, re_); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
    }
    (void)responder;
    // Counted before the payload is sealed. In XX the first message has no key yet, so its payload
    // goes in the clear and adds no tag; in XXpsk0 it is already sealed.
    if (out.size() + payload.size() + (cipher_.has_key() ? tag_size : 0) > max_message) {
        return std::unexpected(fail(NoiseError::Kind::TooLong).error());
    }
    if (auto r = encrypt_and_hash(payload, out); !r) {
        return std::unexpected(fail(r.error().kind).error());
    }
    ++step_;
    return out;
}

std::expected<std::vector<std::uint8_t>, NoiseError> Handshake::read(
    std::span<const std::uint8_t> message) {
    if (step_ < 0 || step_ >= 3 || writes_next()) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    if (message.size() > max_message) {
        return std::unexpected(fail(NoiseError::Kind::TooLong).error());
    }
    const bool psk = pattern_ == Pattern::XXpsk0;
    std::span<const std::uint8_t> rest = message;
    // Cuts the next n bytes off the front of `rest`, or gives nothing and leaves `rest` alone when
    // too few remain. What is left after all the takes is the payload.
    auto take = [&rest](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
        if (rest.size() < n) {
            return std::nullopt;
        }
        auto part = rest.first(n);
        rest = rest.subspan(n);
        return part;
    };
    if (step_ == 0 || step_ == 1) {
        if (step_ == 0 && psk) {
            mix_key_and_hash(psk_->bytes());
        }
        auto e = take(key_size);
        if (!e) {
            return std::unexpected(fail(NoiseError::Kind::Malformed).error());
        }
        std::copy(e->begin(), e->end(), re_.bytes.begin());
        mix_hash(re_.bytes);
        if (psk) {
            mix_key(re_.bytes);
        }
    }
    if (step_ == 1 || step_ == 2) {
        // Message 2 (read by the initiator): e, ee, s, es; message 3 (read by
        // the responder): s, se.
        if (step_ == 1) {
            // Has to run before the static key is taken, since that key was sealed under the
            // result of ee.
            if (auto r = mix_dh(e_->secret, re_); !r) {
                return std::unexpected(fail(r.error().kind).error());
            }
        }
        // By this point a key is set, so the static key occupies 48 bytes: 32 of key and 16 of
        // tag. Opening it leaves exactly the 32 bytes that `rs` holds.
        auto s = take(key_size + (cipher_.has_key() ? tag_size : 0));
        if (!s) {
            return std::unexpected(fail(NoiseError::Kind::Malformed).error());
        }
        std::vector<std::uint8_t> plain;
        if (auto r = decrypt_and_hash(*s, plain); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
        PublicKey rs;
        std::copy(plain.begin(), plain.end(), rs.bytes.begin());
        if (expected_ && initiator_ && rs != *expected_) {
            return std::unexpected(fail(NoiseError::Kind::WrongPeer).error());
        }
        rs_ = rs;
        // es for the initiator is DH(e, rs); se for the responder is DH(e, rs).
        if (auto r = mix_dh(e_->secret, rs); !r) {
            return std::unexpected(fail(r.error().kind).error());
        }
    }
    std::vector<std::uint8_t> payload;
    // Opening the payload proves that the peer reached the same keys and transcript. An empty
    // payload still carries a tag then. In message 1 of XX there is no key, so the payload is
    // copied without any check.
    if (auto r = decrypt_and_hash(rest, payload); !r) {
        return std::unexpected(fail(r.error().kind).error());
    }
    ++step_;
    return payload;
}

std::expected<Transport, NoiseError> Handshake::split() {
    if (step_ != 3) {
        return std::unexpected(NoiseError{NoiseError::Kind::OutOfTurn});
    }
    Hash k1, k2;
    // The final keys come from the chaining key alone, with empty input, so they depend on every
    // secret mixed in along the way.
    hkdf(ck_, {}, &k1, &k2, nullptr);
    CipherState c1(first_half(k1));
    CipherState c2(first_half(k2));
    sodium_memzero(k1.data(), k1.size());
    sodium_memzero(k2.data(), k2.size());
    // The first key is for initiator to responder and the second for the way back, so the two
    // sides take them in opposite order. With the same order on both, neither could open what the
    // other sends. The final transcript hash and the peer's static key go along with them.
    Transport t = initiator_ ? Transport(std::move(c1), std::move(c2), h_, *rs_)
                             : Transport(std::move(c2), std::move(c1), h_, *rs_);
    // A second split would hand out the same keys with their counters started over, so step 4
    // makes it answer OutOfTurn.
    step_ = 4;
    e_.reset();
    psk_.reset();
    sodium_memzero(ck_.data(), ck_.size());
    return t;
}

}  // namespace pelko::link::mesh
