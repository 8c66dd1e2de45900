#pragma once

// The hash of the embedded asset table's keys, shared by the build tool that
// lays the table out and the lookup that reads it.

#include <cstdint>
#include <string_view>

namespace pelko_desktop::assets {

constexpr std::uint32_t key_hash(std::string_view key, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

}  // namespace pelko_desktop::assets
