#pragma once

// The parser of a VNC server's byte stream after the sign-in: screen updates
// drawn straight into the session's screen, the other server messages given
// as events.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "screen/screen.hpp"
#include "vnc/drawing.hpp"

namespace gateway::vnc {

struct Updated {};
struct Resized {};
struct CutText {
    std::string text;  // UTF-8, from Latin-1
};
struct Bell {};
using Event = std::variant<Updated, Resized, CutText, Bell>;

enum class ReceiveError {
    UnknownMessage,
    UnknownEncoding,
    BadDesktopSize,
    TooManyPixels,
    OutsideScreen,
    DataTooLong,
    BadZrle,
    BadDeflate,
    BadLength,
};

inline constexpr std::size_t max_cut_text = 1048576;

class Device {
  public:
    std::expected<std::vector<Event>, ReceiveError> receive(std::span<const std::uint8_t> bytes,
                                                            screen::Screen& screen);

  private:
    // How many bytes one complete message (or rectangle) took; 0 when it
    // is not complete yet.
    std::expected<std::size_t, ReceiveError> read_one(std::span<const std::uint8_t> data,
                                                      screen::Screen& screen,
                                                      std::vector<Event>& events);

    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    Inflaters inflaters_;
    bool in_update_ = false;
    bool had_desktop_size_ = false;
    std::uint32_t rects_left_ = 0;
    std::uint64_t budget_ = 0;
    std::uint64_t skip_ = 0;
};

namespace zrle {

std::expected<void, ReceiveError> tiles(std::span<const std::uint8_t> data,
                                        const screen::Area& rect, screen::Screen& screen,
                                        std::vector<std::uint8_t>& tile);

}  // namespace zrle

}  // namespace gateway::vnc
