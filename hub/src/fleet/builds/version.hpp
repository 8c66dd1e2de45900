#pragma once

// A release version: three unsigned numbers written MAJOR.MINOR.PATCH, each
// without leading zeros. The stored and shown text is the printed form.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub::fleet::builds::version {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    // By major, then minor, then patch, as numbers.
    friend auto operator<=>(const Version&, const Version&) = default;
};

// Exactly three pieces between two full stops, each "0" or 1 to 9 ASCII
// digits without a leading zero; nothing is trimmed. None for anything else.
std::optional<Version> parse(std::string_view text);

// "1.4.0": the three numbers in decimal joined by ".".
std::string to_string(const Version& v);

}  // namespace hub::fleet::builds::version

namespace hub::fleet::builds {
using version::Version;
}  // namespace hub::fleet::builds
