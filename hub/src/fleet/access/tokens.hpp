#pragma once

// Access tokens: 32 random bytes handed out once as 43 characters of
// unpadded URL-safe base64 and afterwards known only by the SHA-256 of the
// bytes. API keys carry the same token behind the product prefix "pelko_".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/events/ids.hpp"

namespace hub::fleet::access {

using TokenId = events::Id<struct TokenTag>;
using ApiKeyId = events::Id<struct ApiKeyTag>;
using OperatorId = events::OperatorId;

enum class AccessKind { Login, Browser, ApiKey, Builder };
enum class AccessScope { Read, Write, Builder };

// "login", "browser", "api_key", "builder"
std::string_view stored(AccessKind kind);
// "read", "write", "builder"
std::string_view stored(AccessScope scope);
std::optional<AccessKind> access_kind_from_stored(std::string_view text);
std::optional<AccessScope> access_scope_from_stored(std::string_view text);

namespace tokens {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t token_bytes = 32;
inline constexpr std::size_t token_length = 43;
inline constexpr std::string_view key_prefix = "pelko_";
inline constexpr std::size_t key_length = 49;
inline constexpr std::size_t display_prefix_length = 12;

// Text that is overwritten when it is released.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    std::string_view view() const { return text_; }

  private:
    void wipe();
    std::string text_;
};

class Token {
  public:
    // Encodes the bytes and overwrites them with zeros.
    static Token from_random(std::span<std::uint8_t, token_bytes> bytes);

    std::string_view text() const { return text_.view(); }
    // "pelko_" and the token text.
    SecretText key_secret() const;
    // The first 12 characters of the key text.
    std::string key_display_prefix() const;
    // SHA-256 of the decoded bytes.
    Digest hash() const;

  private:
    explicit Token(SecretText text) : text_(std::move(text)) {}
    SecretText text_;
};

// The digest of the token a text encodes; nothing when the text is not
// exactly a 43-character strict unpadded URL-safe base64 form of 32 bytes.
std::optional<Digest> hash_of(std::string_view text);

struct PresentedToken {
    Digest digest;
    bool key_form = false;  // presented as "pelko_" and the token
};

// What a presented text could be; nothing when it cannot be an access token
// (the metrics agent's tokens and enrolment codes never are).
std::optional<PresentedToken> read_presented(std::string_view text);

// The text without Unicode white space at either end (UTF-8).
std::string_view trim_white_space(std::string_view text);

}  // namespace tokens
}  // namespace hub::fleet::access
