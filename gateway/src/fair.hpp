#pragma once

// Random picks among sources that are ready at once, so that none starves.

#include <cstddef>
#include <random>

namespace gateway {

inline std::size_t pick(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

inline bool coin() {
    return pick(2) == 0;
}

}  // namespace gateway
