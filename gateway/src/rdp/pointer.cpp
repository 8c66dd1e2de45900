// Button masks to pointer events.

#include "rdp/pointer.hpp"

namespace gateway::rdp::pointer {

// Turns each new button mask into events against the mask kept from the call before, and gives
// each event its RDP flag word. Holding a wheel bit set scrolls once, so another notch needs the
// bit cleared first.
std::vector<PointerEvent> Pointer::moved(std::uint8_t m) {
    const std::uint8_t changed = mask_ ^ m;
    mask_ = m;
    std::vector<PointerEvent> out{Move{}};
    const std::uint8_t buttons[] = {1, 2, 4};
    for (std::uint8_t i = 0; i < 3; ++i) {
        if (changed & buttons[i]) {
            out.push_back(Button{i, (m & buttons[i]) != 0});
        }
    }
    if ((changed & 8) && (m & 8)) {
        out.push_back(Wheel{120});
    }
    if ((changed & 16) && (m & 16)) {
        out.push_back(Wheel{-120});
    }
    return out;
}

std::uint16_t flags(const PointerEvent& e) {
    constexpr std::uint16_t move = 0x0800, down = 0x8000, wheel = 0x0200, negative = 0x0100;
    if (std::holds_alternative<Move>(e)) {
        return move;
    }
    if (auto* b = std::get_if<Button>(&e)) {
        const std::uint16_t which[] = {0x1000, 0x4000, 0x2000};
        return static_cast<std::uint16_t>(which[b->index] | (b->pressed ? down : 0));
    }
    const auto r = std::get<Wheel>(e).rotation;
    // A negative turn sets its own bit and keeps the low byte of 512 + r: -120 gives 392, low byte
    // 0x88, flags 0x0388; +120 gives 0x0278.
    if (r < 0) {
        return static_cast<std::uint16_t>(wheel | negative | ((512 + r) & 0xFF));
    }
    return static_cast<std::uint16_t>(wheel | (r & 0xFF));
}

}  // namespace gateway::rdp::pointer
