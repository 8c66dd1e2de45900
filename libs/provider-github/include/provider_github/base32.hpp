#pragma once

// RFC 4648 base32 with the standard alphabet, for the App's name.

#include <cstdint>
#include <span>
#include <string>

namespace provider_github::base32 {

// Upper-case letters and the digits 2 to 7, padded with "=" to a multiple of
// eight characters.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace provider_github::base32
