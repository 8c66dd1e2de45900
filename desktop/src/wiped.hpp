#pragma once

// A byte buffer that overwrites its whole capacity with zeros when it is
// released: program output that may hold a secret lives in one.

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pelko_desktop {

class Wiped {
  public:
    Wiped() = default;
    explicit Wiped(std::string bytes) : bytes_(std::move(bytes)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    Wiped(Wiped&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    Wiped& operator=(Wiped&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }
    ~Wiped() { wipe(); }

    void append(const char* data, std::size_t size) {
        // Growing would leave the old storage unwiped: reserve first, and
        // move through a wiped copy when the capacity must grow.
        if (bytes_.size() + size > bytes_.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + size));
            bigger.append(bytes_);
            wipe();
            bytes_ = std::move(bigger);
        }
        bytes_.append(data, size);
    }
    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

  private:
    void wipe() {
        if (bytes_.capacity() > 0) {
            explicit_bzero(bytes_.data(), bytes_.capacity());
        }
        bytes_.clear();
    }
    std::string bytes_;
};

}  // namespace pelko_desktop
