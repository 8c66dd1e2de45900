#pragma once

// Text that is a secret (an installation token, an App's private key): moved,
// never copied by accident, and wiped when released.

#include <string>
#include <string_view>

namespace source_exchange {

class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }

    std::string_view text() const { return text_; }
    bool empty() const { return text_.empty(); }

    // Zeroes the whole buffer, spare capacity included, and empties it.
    void wipe() noexcept;

  private:
    std::string text_;
};

// Zeroes a string's whole allocation and empties it.
void wipe_text(std::string& text) noexcept;

}  // namespace source_exchange
