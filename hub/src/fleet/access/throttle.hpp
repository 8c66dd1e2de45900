#pragma once

// The sign-in throttle: a burst of failed sign-ins from one client address
// refuses that address for a while, whatever username it tries.

#include <chrono>
#include <cstddef>
#include <span>

namespace hub::fleet::access::throttle {

inline constexpr std::size_t burst = 5;
// The longest span of a burst, end points included, and how long a burst
// refuses its address after its last failure.
inline constexpr std::chrono::seconds burst_span{900};

// `failures` in ascending order: refused while any five consecutive
// failures lie within 900 seconds and now is before the fifth plus 900 s.
bool refused(std::span<const std::chrono::system_clock::time_point> failures,
             std::chrono::system_clock::time_point now);

}  // namespace hub::fleet::access::throttle
