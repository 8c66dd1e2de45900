#pragma once

// The operator's input as the hub forwards it: one instruction becomes one
// action, with the state of an incoming clipboard stream; and a text as the
// clipboard stream that goes to the hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guac_protocol/instruction.hpp"

namespace gateway::session::input {

inline constexpr std::size_t max_clipboard_bytes = 262144;
inline constexpr std::size_t clipboard_blob_bytes = 6048;

struct Key {
    std::uint32_t keysym = 0;
    bool pressed = false;
};
struct Pointer {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint8_t buttons = 0;
};
struct Text {
    std::string text;
};
struct Sync {
    std::string stamp;
};
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct Disconnect {};
struct Nothing {};
using Input = std::variant<Nothing, Key, Pointer, Text, Sync, Size, Disconnect>;

class Clipboard {
  public:
    Input read(const guac_protocol::Instruction& in);

  private:
    struct Stream {
        std::string name;
        std::optional<std::string> buffer;  // none once the stream failed
    };
    std::optional<Stream> stream_;
};

std::vector<guac_protocol::Instruction> copy_to_client(std::string_view text);

}  // namespace gateway::session::input
