#pragma once

// The client's view of the device screen: while the desktop is larger than
// the client's display, a smaller copy scaled with the aspect ratio kept is
// drawn instead. Never enlarged.

#include <cstdint>
#include <optional>
#include <utility>

#include "screen/screen.hpp"

namespace gateway {

struct ScaledSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(const ScaledSize&, const ScaledSize&) = default;
};

// None when the screen fits the client's display.
std::optional<ScaledSize> scaled_size(std::uint64_t w, std::uint64_t h, std::uint64_t cw,
                                      std::uint64_t ch);

std::uint32_t clamp_side(std::uint64_t v);

class View {
  public:
    View(std::uint32_t client_width, std::uint32_t client_height)
        : client_width_(clamp_side(client_width)), client_height_(clamp_side(client_height)) {}

    void set_client(std::uint64_t width, std::uint64_t height, screen::Screen& device);
    bool has_changes(const screen::Screen& device) const;
    void start_again(const screen::Screen& device);
    // The screen to draw and its changes.
    std::pair<const screen::Screen*, screen::Changes> take_changes(screen::Screen& device);

    const std::optional<screen::Screen>& shrunk() const { return shrunk_; }
    std::uint32_t client_width() const { return client_width_; }
    std::uint32_t client_height() const { return client_height_; }

  private:
    std::optional<screen::Screen> shrunk_;
    std::uint32_t client_width_;
    std::uint32_t client_height_;
};

// Scales one area of `source` into `target` (box filter, plain averages).
std::expected<void, screen::WriteError> shrink(const screen::Screen& source,
                                               const screen::Area& area, screen::Screen& target);

}  // namespace gateway
