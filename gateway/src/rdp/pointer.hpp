#pragma once

// The operator's button mask as RDP pointer events: a move, then the
// buttons that changed, then a wheel turn for a wheel bit newly set.

#include <cstdint>
#include <variant>
#include <vector>

namespace gateway::rdp::pointer {

struct Move {
    friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
    std::uint8_t index = 0;  // 0 left, 1 middle, 2 right
    bool pressed = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
    std::int16_t rotation = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
using PointerEvent = std::variant<Move, Button, Wheel>;

class Pointer {
  public:
    std::vector<PointerEvent> moved(std::uint8_t mask);
    std::uint8_t mask() const { return mask_; }

  private:
    std::uint8_t mask_ = 0;
};

// The pointer flags of a mouse event (moves and buttons; wheel with its rotation).
std::uint16_t flags(const PointerEvent& e);

}  // namespace gateway::rdp::pointer
