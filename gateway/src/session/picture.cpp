// The session picture: frames sent when pacing allows, pointer mapping.

#include "session/picture.hpp"

#include <algorithm>

#include "frames/frames.hpp"
#include "session/opening.hpp"

namespace gateway::session {

std::optional<Picture> Picture::make(std::uint64_t device_width, std::uint64_t device_height,
                                     std::uint32_t client_width, std::uint32_t client_height,
                                     bool jpeg, const Pacing& pacing) {
    auto s = screen::Screen::make(device_width, device_height);
    if (!s) {
        return std::nullopt;
    }
    gateway::View v(client_width, client_height);
    v.start_again(*s);
    return Picture(std::move(*s), std::move(v), frames::Pacing(pacing.limit, pacing.interval),
                   jpeg);
}

std::optional<Picture::Clock::time_point> Picture::due() const {
    if (pacing_.full()) {
        return std::nullopt;
    }
    auto next = pacing_.next_allowed();
    if (!next || *next == Duration::max()) {
        return std::nullopt;
    }
    if (Clock::now() - start_ >= *next) {
        return std::nullopt;
    }
    if (!view_.has_changes(screen_)) {
        return std::nullopt;
    }
    return start_ + *next;
}

asio::awaitable<std::optional<Ended>> Picture::send_frame(Hub& hub) {
    if (!view_.has_changes(screen_)) {
        co_return std::nullopt;
    }
    auto stamp = pacing_.send(Clock::now() - start_);
    if (!stamp) {
        co_return std::nullopt;
    }
    auto [drawn_screen, changes] = view_.take_changes(screen_);
    auto batch = frames::frame(*drawn_screen, changes, jpeg_, *stamp);
    if (!batch) {
        auto e = co_await opening::refuse(hub, 512, Ended::FrameFailed);
        co_return e;
    }
    auto ec = co_await hub.send(*batch);
    if (ec) {
        co_return Ended::HubClosed;
    }
    co_return std::nullopt;
}

void Picture::drawn(std::string_view text) {
    (void)pacing_.answered(text);
}

void Picture::set_view(std::uint32_t width, std::uint32_t height) {
    view_.set_client(width, height, screen_);
}

std::pair<std::uint16_t, std::uint16_t> Picture::to_device(std::uint32_t x, std::uint32_t y) const {
    const std::uint64_t W = screen_.width, H = screen_.height;
    std::uint64_t w = W, h = H;
    if (view_.shrunk()) {
        w = view_.shrunk()->width;
        h = view_.shrunk()->height;
    }
    std::uint64_t dx = W * (2 * std::min<std::uint64_t>(x, w - 1) + 1) / (2 * w);
    std::uint64_t dy = H * (2 * std::min<std::uint64_t>(y, h - 1) + 1) / (2 * h);
    dx = std::min({dx, W - 1, std::uint64_t{65535}});
    dy = std::min({dy, H - 1, std::uint64_t{65535}});
    return {static_cast<std::uint16_t>(dx), static_cast<std::uint16_t>(dy)};
}

}  // namespace gateway::session
