// Desktop sizes for the hub's display.

#include "rdp/sizing.hpp"

#include <algorithm>

namespace gateway::rdp::sizing {

// Limits a wanted size to the allowed range and holds one pending request until the view has
// settled. A further `view_changed` replaces the size and restarts both the wait and the retries.
// `due` keeps returning the size until the screen matches it, or the request is postponed or
// dropped.
Size screen_for(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::clamp<std::uint32_t>(width & ~1U, min_side, max_side);
    const std::uint32_t h = std::clamp<std::uint32_t>(height, min_side, max_side);
    return {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

void ViewRequests::view_changed(std::uint32_t width, std::uint32_t height, Since now) {
    size_ = screen_for(width, height);
    due_ = now + settle;
    tries_ = retries;
}

std::optional<Size> ViewRequests::due(std::uint64_t screen_width, std::uint64_t screen_height,
                                      Since now) {
    if (!due_ || *due_ > now) {
        return std::nullopt;
    }
    if (size_.width == screen_width && size_.height == screen_height) {
        due_.reset();
        return std::nullopt;
    }
    return size_;
}

void ViewRequests::not_asked(Since now) {
    if (!due_) {
        return;
    }
    // Five calls postpone by a second each; the sixth drops the request.
    if (tries_ > 0) {
        due_ = now + retry;
        --tries_;
    } else {
        due_.reset();
    }
}

}  // namespace gateway::rdp::sizing
