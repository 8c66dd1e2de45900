#pragma once

// A plaintext secret: move-only, wiped (content and spare capacity) when it
// is released, never copied by accident.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hub::fleet::credentials::secret {

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t> bytes);
    explicit Secret(std::string_view text);
    // Takes over a buffer that already holds the secret; it is wiped later.
    static Secret adopt(std::vector<std::uint8_t>&& buffer);

    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    // An explicit copy, wiped in its turn.
    Secret clone() const { return Secret(bytes()); }

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // Zeroes the whole buffer and empties the secret.
    void wipe();

  private:
    std::vector<std::uint8_t> bytes_;
};

// Zeroes a buffer's whole allocation, spare capacity included.
void wipe_buffer(std::vector<std::uint8_t>& buffer);
void wipe_buffer(std::string& buffer);

}  // namespace hub::fleet::credentials::secret
