/*
 * Zeroes memory that held secret bytes before it is released or reused, for loose buffers and for
 * the owning type built on them. Construction copies the caller's bytes, which stay the caller's
 * to wipe, while adopt and the moves take over the allocation itself.
 */
#include "fleet/credentials/secret.hpp"

#include <sodium.h>

#include <string>

namespace hub::fleet::credentials::secret {

void wipe_buffer(std::vector<std::uint8_t>& buffer) {
    if (buffer.capacity() > 0) {
        // Capacity, not size: the bytes past the end may still hold earlier, longer content.
        sodium_memzero(buffer.data(), buffer.capacity());
    }
    buffer.clear();
}

void wipe_buffer(std::string& buffer) {
    // The whole allocation, or the inline buffer of a short string.
    sodium_memzero(buffer.data(), buffer.capacity());
    buffer.clear();
}

Secret::Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

Secret::Secret(std::string_view text)
    : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
             reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}

Secret Secret::adopt(std::vector<std::uint8_t>&& buffer) {
    Secret s;
    s.bytes_ = std::move(buffer);
    buffer = {};
    return s;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_ = {};
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // Zero the old secret first, since the vector's move assignment would free its memory as
        // it is.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_ = {};
    }
    return *this;
}

void Secret::wipe() {
    wipe_buffer(bytes_);
    bytes_.shrink_to_fit();
}

}  // namespace hub::fleet::credentials::secret
