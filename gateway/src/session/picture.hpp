#pragma once

// A session's device screen, the client's view of it and the pacing of
// frames; shared by the running loops.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "frames/pacing.hpp"
#include "screen/screen.hpp"
#include "session/ended.hpp"
#include "session/hub.hpp"
#include "session/settings.hpp"
#include "view.hpp"

namespace gateway::session {

// The client-side values of the `Opening` a running loop keeps.
struct View {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool copy = true;
    bool paste = true;
    bool jpeg = false;
};

class Picture {
  public:
    using Clock = std::chrono::steady_clock;

    static std::optional<Picture> make(std::uint64_t device_width, std::uint64_t device_height,
                                       std::uint32_t client_width, std::uint32_t client_height,
                                       bool jpeg, const Pacing& pacing);

    std::optional<Clock::time_point> due() const;
    asio::awaitable<std::optional<Ended>> send_frame(Hub& hub);
    void drawn(std::string_view text);
    void set_view(std::uint32_t width, std::uint32_t height);
    std::pair<std::uint16_t, std::uint16_t> to_device(std::uint32_t x, std::uint32_t y) const;

    screen::Screen& screen() { return screen_; }
    const gateway::View& view() const { return view_; }

  private:
    Picture(screen::Screen s, gateway::View v, frames::Pacing p, bool jpeg)
        : screen_(std::move(s)),
          view_(std::move(v)),
          pacing_(p),
          start_(Clock::now()),
          jpeg_(jpeg) {}

    screen::Screen screen_;
    gateway::View view_;
    frames::Pacing pacing_;
    Clock::time_point start_;
    bool jpeg_;
};

}  // namespace gateway::session
