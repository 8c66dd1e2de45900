#pragma once

// The operator's X11 keysyms as RDP keyboard events: US-layout scancodes
// where the device's own layout gives the same character, Unicode events
// otherwise, and the held keys remembered so that a release matches its press.

#include <cstdint>
#include <variant>
#include <vector>

namespace gateway::rdp::keys {

inline constexpr std::size_t max_held = 32;

struct Scancode {
    std::uint8_t code = 0;
    bool extended = false;
    friend bool operator==(const Scancode&, const Scancode&) = default;
};
struct Unicode {
    std::uint32_t value = 0;
    friend bool operator==(const Unicode&, const Unicode&) = default;
};
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
using Sent = std::variant<Nothing, Scancode, Unicode>;

struct ScancodeEvent {
    std::uint8_t code = 0;
    bool extended = false;
    bool pressed = false;
    friend bool operator==(const ScancodeEvent&, const ScancodeEvent&) = default;
};
struct UnicodeEvent {
    std::uint16_t unit = 0;
    bool pressed = false;
    friend bool operator==(const UnicodeEvent&, const UnicodeEvent&) = default;
};
using KeyEvent = std::variant<ScancodeEvent, UnicodeEvent>;

std::vector<KeyEvent> events(const Sent& sent, bool pressed);

class Keyboard {
  public:
    std::vector<KeyEvent> key(std::uint32_t keysym, bool pressed);
    std::vector<KeyEvent> release_all();
    std::size_t held() const { return held_.size(); }

  private:
    Sent find(std::uint32_t keysym) const;
    bool holds(std::uint32_t keysym) const;

    struct Held {
        std::uint32_t keysym = 0;
        Sent sent;
    };
    std::vector<Held> held_;
};

}  // namespace gateway::rdp::keys
