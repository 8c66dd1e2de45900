#pragma once

// Numbers as the Guacamole texts the gateway reads carry them: an unsigned
// decimal with an optional leading "+" and nothing else.

#include <cstdint>
#include <optional>
#include <string_view>

namespace gateway {

inline std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                                   std::uint64_t max = UINT64_MAX) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) {
            return std::nullopt;
        }
        v = v * 10 + d;
    }
    return v;
}

}  // namespace gateway
