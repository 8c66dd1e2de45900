#include "fleet/sessions/tunnel/decimal.hpp"

namespace hub::fleet::sessions::tunnel {

std::optional<std::uint32_t> decimal(std::string_view text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits || max_digits > 9) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace hub::fleet::sessions::tunnel
