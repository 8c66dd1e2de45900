#pragma once

// The Noise handshakes of the mesh, over X25519, ChaCha20-Poly1305 (IETF) and
// BLAKE2b: XXpsk0 between a node and its hub (only holders of the hub's
// pre-shared key get past the first message) and XX between a node and a
// relay (the relay learns a key the node has proven). After the handshake
// each side holds a `Transport` whose records never reuse a nonce; a record
// that fails to open breaks the transport for good.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/keys.hpp"

namespace pelko::link::mesh {

enum class Pattern { XX, XXpsk0 };

// "Noise_XX_25519_ChaChaPoly_BLAKE2b", "Noise_XXpsk0_25519_ChaChaPoly_BLAKE2b".
std::string_view protocol_name(Pattern p);

// A handshake message or a transport record, on the wire.
inline constexpr std::size_t max_message = 65535;
inline constexpr std::size_t tag_size = 16;
// The most a transport record can carry.
inline constexpr std::size_t max_plaintext = max_message - tag_size;
inline constexpr std::size_t hash_size = 64;

struct NoiseError {
    enum class Kind {
        Malformed,  // a message of the wrong length
        Unopened,   // a message or record that does not open with the key
        WrongPeer,  // the responder's static key is not the one expected
        WeakKey,    // a key that gives no shared secret (a low-order point)
        Exhausted,  // the nonces of a key are used up
        TooLong,    // a message or record over its limit
        OutOfTurn,  // a step the handshake is not at, or a broken state
    };
    Kind kind = Kind::Malformed;
    friend bool operator==(const NoiseError&, const NoiseError&) = default;
};

std::string_view display(const NoiseError& e);

// One direction's key and nonce counter.
class CipherState {
  public:
    CipherState() = default;
    explicit CipherState(SecretKey key) : key_(std::move(key)), has_key_(true) {}

    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }
    // Noise's SetNonce; the handshake never needs it, tests use it to reach
    // the end of the nonces.
    void set_nonce(std::uint64_t n) { nonce_ = n; }

    // Without a key both copy the text through; a failed open leaves the
    // nonce where it was.
    std::expected<void, NoiseError> encrypt(std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plain,
                                            std::vector<std::uint8_t>& out);
    std::expected<void, NoiseError> decrypt(std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> cipher,
                                            std::vector<std::uint8_t>& out);
    // The same into room the caller holds: `out` takes the text and the tag;
    // the opened text stays in the front of `cipher`, whose bytes are wiped
    // when it does not open.
    std::expected<void, NoiseError> encrypt_to(std::span<const std::uint8_t> ad,
                                               std::span<const std::uint8_t> plain,
                                               std::uint8_t* out);
    std::expected<std::span<std::uint8_t>, NoiseError> decrypt_in_place(
        std::span<const std::uint8_t> ad, std::span<std::uint8_t> cipher);

  private:
    std::expected<void, NoiseError> decrypt_to(std::span<const std::uint8_t> ad,
                                               std::span<const std::uint8_t> cipher,
                                               std::uint8_t* out);

    SecretKey key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

// Both directions of a finished handshake.
class Transport {
  public:
    Transport() = default;
    Transport(CipherState send, CipherState receive, std::array<std::uint8_t, hash_size> hash,
              PublicKey remote)
        : send_(std::move(send)), receive_(std::move(receive)), hash_(hash), remote_(remote) {}
    Transport(Transport&& other) noexcept
        : send_(std::move(other.send_)),
          receive_(std::move(other.receive_)),
          hash_(other.hash_),
          remote_(other.remote_),
          broken_(other.broken_.load(std::memory_order_relaxed)) {}
    Transport& operator=(Transport&& other) noexcept {
        send_ = std::move(other.send_);
        receive_ = std::move(other.receive_);
        hash_ = other.hash_;
        remote_ = other.remote_;
        broken_.store(other.broken_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }

    // Appends the sealed record (at most `max_plaintext` bytes of text).
    std::expected<void, NoiseError> seal(std::span<const std::uint8_t> plain,
                                         std::vector<std::uint8_t>& out);
    // Appends the opened text. After one failure every later call fails.
    std::expected<void, NoiseError> open(std::span<const std::uint8_t> record,
                                         std::vector<std::uint8_t>& out);
    // The same without a copy: sealing into room for the text and the tag,
    // opening where the record lies (giving the text's part of it).
    std::expected<void, NoiseError> seal_to(std::span<const std::uint8_t> plain, std::uint8_t* out);
    std::expected<std::span<std::uint8_t>, NoiseError> open_in_place(
        std::span<std::uint8_t> record);

    bool broken() const { return broken_.load(std::memory_order_relaxed); }
    // The peer's proven static key.
    const PublicKey& remote() const { return remote_; }
    const std::array<std::uint8_t, hash_size>& handshake_hash() const { return hash_; }
    CipherState& sending() { return send_; }
    CipherState& receiving() { return receive_; }

  private:
    CipherState send_;
    CipherState receive_;
    std::array<std::uint8_t, hash_size> hash_{};
    PublicKey remote_;
    // A failed open sets it on the thread that opens while the thread that
    // seals may read it: a connection's two directions can run on threads
    // of their own.
    std::atomic<bool> broken_{false};
};

struct HandshakeOptions {
    Pattern pattern = Pattern::XX;
    bool initiator = true;
    KeyPair local;
    // Required for XXpsk0, and not all zeros.
    std::optional<SecretKey> psk;
    std::vector<std::uint8_t> prologue;
    // An initiator given this refuses any other responder (at message 2).
    std::optional<PublicKey> expected_remote;
    // A fixed ephemeral key, for reproducible transcripts in tests only.
    std::optional<KeyPair> ephemeral;
};

// The three messages of XX or XXpsk0: the initiator writes 1 and 3, the
// responder writes 2. Any failure ends the handshake.
class Handshake {
  public:
    static std::expected<Handshake, NoiseError> start(HandshakeOptions options);

    bool writes_next() const;
    bool finished() const { return step_ == 3; }
    // The peer's static key, once its message with it has been read.
    std::optional<PublicKey> remote_static() const;

    std::expected<std::vector<std::uint8_t>, NoiseError> write(
        std::span<const std::uint8_t> payload);
    // Gives the payload of the message read.
    std::expected<std::vector<std::uint8_t>, NoiseError> read(
        std::span<const std::uint8_t> message);
    // After the third message: the transport keys (once).
    std::expected<Transport, NoiseError> split();

  private:
    Handshake() = default;

    std::expected<void, NoiseError> mix_dh(const SecretKey& local, const PublicKey& remote);
    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> input);
    void mix_key_and_hash(std::span<const std::uint8_t> input);
    std::expected<void, NoiseError> encrypt_and_hash(std::span<const std::uint8_t> plain,
                                                     std::vector<std::uint8_t>& out);
    std::expected<void, NoiseError> decrypt_and_hash(std::span<const std::uint8_t> cipher,
                                                     std::vector<std::uint8_t>& out);
    std::expected<void, NoiseError> fail(NoiseError::Kind k);

    Pattern pattern_ = Pattern::XX;
    bool initiator_ = true;
    int step_ = 0;  // messages done; -1 once failed
    KeyPair s_;
    std::optional<KeyPair> e_;
    std::optional<SecretKey> psk_;
    std::optional<PublicKey> expected_;
    PublicKey re_;
    std::optional<PublicKey> rs_;
    // The chaining key and the handshake hash are secret while it runs.
    std::array<std::uint8_t, hash_size> ck_{};
    std::array<std::uint8_t, hash_size> h_{};
    CipherState cipher_;

  public:
    Handshake(Handshake&&) noexcept = default;
    Handshake& operator=(Handshake&&) noexcept = default;
    ~Handshake();
};

}  // namespace pelko::link::mesh
