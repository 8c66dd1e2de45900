#pragma once

// The numbers of Guacamole arguments the tunnel reads: ASCII digits only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::fleet::sessions::tunnel {

// The digit count every caller allows: values 0 to 99999.
inline constexpr std::size_t kMaxDigits = 5;

// 1 to `max_digits` bytes, each '0' to '9' (leading zeros allowed), read in
// base 10; nothing for anything else (empty, too long, a sign, a space).
std::optional<std::uint32_t> decimal(std::string_view text, std::size_t max_digits = kMaxDigits);

}  // namespace hub::fleet::sessions::tunnel
