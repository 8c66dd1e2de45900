#pragma once

// The RFB client messages the gateway sends, each as complete bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace gateway::vnc::requests {

std::string pixel_format();
std::string encodings();
std::string update(bool incremental, std::uint16_t width, std::uint16_t height);
std::string key(std::uint32_t keysym, bool pressed);
std::string pointer(std::uint8_t buttons, std::uint16_t x, std::uint16_t y);
// `text` is UTF-8; it goes out in Latin-1, "?" for every other character.
std::string cut_text(std::string_view text);

}  // namespace gateway::vnc::requests
