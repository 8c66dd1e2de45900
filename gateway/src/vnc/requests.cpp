// RFB client messages, big-endian.

#include "vnc/requests.hpp"

#include "utf8.hpp"

namespace gateway::vnc::requests {

namespace {

void u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void u32(std::string& out, std::uint32_t v) {
    u16(out, static_cast<std::uint16_t>(v >> 16));
    u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace

std::string pixel_format() {
    std::string out;
    out += '\0';
    out.append(3, '\0');
    out += static_cast<char>(32);  // bits per pixel
    out += static_cast<char>(24);  // depth
    out += '\0';                   // little-endian
    out += static_cast<char>(1);   // true colour
    u16(out, 255);
    u16(out, 255);
    u16(out, 255);
    out += static_cast<char>(16);
    out += static_cast<char>(8);
    out += static_cast<char>(0);
    out.append(3, '\0');
    return out;
}

std::string encodings() {
    std::string out;
    out += static_cast<char>(2);
    out += '\0';
    const std::int32_t list[] = {16, 6, 1, 0, -223};
    u16(out, 5);
    for (auto e : list) {
        u32(out, static_cast<std::uint32_t>(e));
    }
    return out;
}

std::string update(bool incremental, std::uint16_t width, std::uint16_t height) {
    std::string out;
    out += static_cast<char>(3);
    out += static_cast<char>(incremental ? 1 : 0);
    u16(out, 0);
    u16(out, 0);
    u16(out, width);
    u16(out, height);
    return out;
}

std::string key(std::uint32_t keysym, bool pressed) {
    std::string out;
    out += static_cast<char>(4);
    out += static_cast<char>(pressed ? 1 : 0);
    out.append(2, '\0');
    u32(out, keysym);
    return out;
}

std::string pointer(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
    std::string out;
    out += static_cast<char>(5);
    out += static_cast<char>(buttons);
    u16(out, x);
    u16(out, y);
    return out;
}

std::string cut_text(std::string_view text) {
    const std::string latin1 = utf8_to_latin1(text);
    std::string out;
    out += static_cast<char>(6);
    out.append(3, '\0');
    const std::uint64_t n = latin1.size();
    u32(out, n >= (1ull << 32) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n));
    out += latin1;
    return out;
}

}  // namespace gateway::vnc::requests
