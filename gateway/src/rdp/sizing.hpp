#pragma once

// The desktop size asked of an RDP device for a hub display, and the one
// pending request for a new size while the hub's display changes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace gateway::rdp::sizing {

using Since = std::chrono::steady_clock::duration;  // time since the loop started

inline constexpr std::uint32_t min_side = 200;
inline constexpr std::uint32_t max_side = 8192;
inline constexpr Since settle = std::chrono::milliseconds(300);
inline constexpr Since retry = std::chrono::seconds(1);
inline constexpr std::uint8_t retries = 5;

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Width rounded down to even, both sides limited to 200 ... 8192.
Size screen_for(std::uint32_t width, std::uint32_t height);

class ViewRequests {
  public:
    void view_changed(std::uint32_t width, std::uint32_t height, Since now);
    // The size to ask for when one is due and differs from the screen's.
    std::optional<Size> due(std::uint64_t screen_width, std::uint64_t screen_height, Since now);
    void not_asked(Since now);
    void clear() { due_.reset(); }
    std::optional<Since> when() const { return due_; }

  private:
    std::optional<Since> due_;
    Size size_;
    std::uint8_t tries_ = 0;
};

}  // namespace gateway::rdp::sizing
