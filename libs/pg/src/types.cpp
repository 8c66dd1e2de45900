#include "pg/types.hpp"

#include <fmt/format.h>

#include <array>

namespace pg {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    // Written into a buffer of its own and copied once: each request names
    // a few ids.
    std::array<char, 36> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These count bytes, not characters: a hyphen before bytes 4, 6, 8 and 10 gives groups of
        // 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[at++] = '-';
        }
        out[at++] = digits[bytes[i] >> 4];
        out[at++] = digits[bytes[i] & 0x0f];
    }
    return std::string(out.data(), out.size());
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid u;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        // The last pair starts at 34, so i + 1 stays within the 36 characters checked above.
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        u.bytes[at++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

int Inet::prefix_length() const {
    // A negative prefix means none was given, and the whole address counts.
    if (prefix >= 0) {
        return prefix;
    }
    return address.is_v4() ? 32 : 128;
}

bool operator==(const Inet& a, const Inet& b) {
    return a.address == b.address && a.prefix_length() == b.prefix_length();
}

std::string MacAddr::to_string() const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4], bytes[5]);
}

}  // namespace pg
