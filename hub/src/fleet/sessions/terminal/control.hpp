#pragma once

// The terminal's control messages: JSON objects in WebSocket text messages,
// tagged by "type". From the client a resize ({"type":"resize","cols":C,
// "rows":R}) or a ping ({"type":"ping"}); from the hub only its ping.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace hub::fleet::sessions::terminal::control {

// Longer texts are refused before they are read.
inline constexpr std::size_t kMaxText = 256;
// Both sizes, in character cells, lie in 1 to kMaxCells.
inline constexpr std::uint16_t kMaxCells = 1000;

// The hub's ping, exactly these 15 bytes.
inline constexpr std::string_view kPing = R"({"type":"ping"})";

struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};

// Why a text was refused; all are handled alike, and shown to nobody.
enum class Refusal { TooLong, Unreadable, OutOfRange };

using Parsed = std::variant<Resize, Ping, Refusal>;

// One client text: exactly the members of its type, each once; sizes are
// integers without fraction, exponent or sign, at most 65535 as read.
Parsed parse(std::string_view text);

}  // namespace hub::fleet::sessions::terminal::control
