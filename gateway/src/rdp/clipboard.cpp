// Clipboard decisions and the CF_UNICODETEXT form.

#include "rdp/clipboard.hpp"

namespace gateway::rdp::clipboard {

// Chooses the answer to each clipboard notice and converts text between UTF-8 and the device's
// little-endian UTF-16. In reply, copy governs text going from device to hub, and paste governs
// the pending text going the other way. A refused paste still yields an answer, an empty offer or
// a GiveText without text, while a refused copy yields NoReply. Only decode checks its input and
// enforces size limits; encode relies on its caller.
ClipboardReply reply(const Said& said, bool copy, bool paste,
                     const std::optional<std::string>& pending) {
    if (std::holds_alternative<WhatIsThere>(said)) {
        return OfferText{paste && pending.has_value()};
    }
    if (std::holds_alternative<CopiedText>(said)) {
        if (copy) {
            return AskForText{};
        }
        return NoReply{};
    }
    if (std::holds_alternative<WantsText>(said)) {
        if (paste && pending) {
            return GiveText{*pending};
        }
        return GiveText{std::nullopt};
    }
    if (copy) {
        return CopyToHub{std::get<Text>(said).text};
    }
    return NoReply{};
}

std::optional<std::string> decode(std::span<const std::uint8_t> data) {
    if (data.size() > max_data_bytes) {
        return std::nullopt;
    }
    std::string out;
    std::size_t i = 0;
    // An odd last byte is left out of the count, so unit never reads past the data.
    const std::size_t n = data.size() / 2;
    auto unit = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[2 * at] | (data[2 * at + 1] << 8));
    };
    while (i < n) {
        std::uint32_t u = unit(i++);
        if (u == 0) {
            break;  // the text ends at its terminating zero
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i >= n) {
                return std::nullopt;
            }
            const std::uint32_t low = unit(i++);
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
        // Checked after each character, so the text passes the limit by at most four bytes before
        // it is refused.
        if (out.size() > max_text_bytes) {
            return std::nullopt;
        }
    }
    return out;
}

std::vector<std::uint8_t> encode(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2 + 2);
    auto put = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        std::uint32_t c = s[i];
        // The lead byte alone sets the length and continuation bytes are not checked, so the
        // caller must pass valid UTF-8. E2 82 AC has length 3 and gives 0x20AC, stored as AC 20.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A sequence cut off at the end is dropped; what came before it is kept.
        if (i + len > text.size()) {
            break;
        }
        if (len == 2) {
            c = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        } else if (len == 3) {
            c = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        } else if (len == 4) {
            c = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                (s[i + 3] & 0x3F);
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    put(0);
    return out;
}

}  // namespace gateway::rdp::clipboard
