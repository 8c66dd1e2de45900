#pragma once

// The two secrets of an agent: the one-time enrolment code and the bearer
// token. Each is a fixed prefix and the unpadded base64url form of random
// bytes; the hub keeps only the SHA-256 of those bytes. Texts, the bytes
// they come from and every decode buffer are overwritten with zeros when
// released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent_core::wire {

using Digest = std::array<std::uint8_t, 32>;

// A text wiped, spare capacity included, when it is released or moved from.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { wipe(); }
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return text_; }
    void wipe();

  private:
    std::string text_;
};

// Overwrites the bytes with zeros where the compiler may not leave it out.
void wipe_bytes(void* data, std::size_t size);

class EnrolmentCode {
  public:
    static constexpr std::string_view prefix = "pelko_enrol_";
    static constexpr std::size_t random_bytes = 16;
    static constexpr std::size_t length = 34;

    // The bytes are overwritten with zeros.
    static EnrolmentCode from_random(std::span<std::uint8_t, random_bytes> bytes);
    // Only the canonical form, exactly; nothing trimmed, no reason given.
    static std::optional<EnrolmentCode> parse(std::string_view text);

    std::string_view text() const { return text_.view(); }
    const Digest& digest() const { return digest_; }

  private:
    EnrolmentCode(SecretText text, Digest digest) : text_(std::move(text)), digest_(digest) {}
    SecretText text_;
    Digest digest_{};
};

class AgentToken {
  public:
    static constexpr std::string_view prefix = "pelko_agent_";
    static constexpr std::size_t random_bytes = 32;
    static constexpr std::size_t length = 55;

    static AgentToken from_random(std::span<std::uint8_t, random_bytes> bytes);
    static std::optional<AgentToken> parse(std::string_view text);

    std::string_view text() const { return text_.view(); }
    const Digest& digest() const { return digest_; }
    // Overwrites the text once only the digest is still needed.
    void wipe_text() { text_.wipe(); }

  private:
    AgentToken(SecretText text, Digest digest) : text_(std::move(text)), digest_(digest) {}
    SecretText text_;
    Digest digest_{};
};

}  // namespace agent_core::wire
