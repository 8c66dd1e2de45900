#pragma once

// The one-time tokens of the GitHub connect flow: the page ticket, the
// browser binding and the two `state` tokens sent to GitHub. The hub hands
// the texts out and keeps only their SHA-256 digests, against which a
// presented text is checked in constant time.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hub::engine::sources::registration::binding {

// SHA-256 of a token's text.
struct Hash {
    std::array<std::uint8_t, 32> bytes{};

    static Hash of(std::string_view text);

    // Whether `text` is the token: a text longer than 64 bytes never is and
    // is not hashed; otherwise every byte of the digests is compared.
    bool matches(std::string_view text) const;
};

struct RandomFailed {};
// "the random source failed"
std::string_view display(RandomFailed);

// What a `state` token is for; each purpose has a label of its own.
enum class Purpose { Creation, Installation };

// A token just made: its text (wiped when dropped) and the text's digest.
class Minted {
  public:
    // 32 random bytes as unpadded base64url (43 characters).
    static std::expected<Minted, RandomFailed> fresh();
    // HMAC-SHA-256 of the purpose's label keyed by the binding token's text,
    // as unpadded base64url: the same token always gives the same state.
    static Minted state(std::string_view binding_token, Purpose purpose);

    Minted(Minted&& other) noexcept;
    Minted& operator=(Minted&& other) noexcept;
    Minted(const Minted&) = delete;
    Minted& operator=(const Minted&) = delete;
    ~Minted();

    const std::string& text() const { return text_; }
    const Hash& hash() const { return hash_; }

  private:
    Minted(std::string text, Hash hash) : text_(std::move(text)), hash_(hash) {}
    std::string text_;
    Hash hash_;
};

}  // namespace hub::engine::sources::registration::binding
