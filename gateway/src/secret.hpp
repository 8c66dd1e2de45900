#pragma once

// A user name or password: bytes that are overwritten with zeros before
// their memory is released, and that are never copied by accident.

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) {
    wipe(s.data(), s.size());
}

// A moved-from string may keep a short text in its own buffer: overwrite
// the whole buffer and leave it empty.
inline void scrub(std::string& s) {
    s.resize(s.capacity());
    wipe(s);
    s.clear();
}

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string_view text) : text_(text) {}
    ~Secret() { wipe(text_); }
    Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { scrub(o.text_); }
    Secret& operator=(Secret&& o) noexcept {
        if (this != &o) {
            wipe(text_);
            text_ = std::move(o.text_);
            scrub(o.text_);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    std::string_view view() const { return text_; }
    std::size_t size() const { return text_.size(); }

  private:
    std::string text_;
};

// A byte buffer wiped when released, for copies of secrets and random pools.
class WipedBytes {
  public:
    explicit WipedBytes(std::size_t n = 0) : bytes_(n, '\0') {}
    explicit WipedBytes(std::string_view from) : bytes_(from) {}
    ~WipedBytes() { wipe(bytes_); }
    WipedBytes(WipedBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { scrub(o.bytes_); }
    WipedBytes& operator=(WipedBytes&& o) noexcept {
        if (this != &o) {
            wipe(bytes_);
            bytes_ = std::move(o.bytes_);
            scrub(o.bytes_);
        }
        return *this;
    }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    std::string& str() { return bytes_; }
    const std::string& str() const { return bytes_; }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::string bytes_;
};

}  // namespace gateway
