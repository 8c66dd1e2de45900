#pragma once

// Byte buffers that are zeroed when released, and the strict base64 that
// key files and signatures are written in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updater_signature {

// A move-only buffer whose whole allocation is zeroed when it is released.
class Wiped {
  public:
    Wiped() = default;
    explicit Wiped(std::size_t size) : bytes_(size) {}
    explicit Wiped(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    Wiped(Wiped&& other) noexcept;
    Wiped& operator=(Wiped&& other) noexcept;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    std::span<std::uint8_t> bytes() { return {bytes_.data(), bytes_.size()}; }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

    void wipe();

  private:
    std::vector<std::uint8_t> bytes_;
};

// Zeroes memory so that the compiler cannot drop the writes.
void wipe(void* data, std::size_t size);

namespace base64 {

// Standard alphabet, "=" padding, no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
// Refuses any other character, missing or surplus padding and non-zero
// trailing bits.
std::optional<Wiped> decode(std::string_view text);

}  // namespace base64

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace updater_signature
