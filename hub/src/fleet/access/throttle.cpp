/*
 * Slides a window of five over the sorted failures. Failures at 0, 200, 400, 600 and 900 s span
 * exactly 900 s and refuse until just before 1800 s; fewer than five never refuse.
 */
#include "fleet/access/throttle.hpp"

namespace hub::fleet::access::throttle {

bool refused(std::span<const std::chrono::system_clock::time_point> failures,
             std::chrono::system_clock::time_point now) {
    for (std::size_t i = 0; i + burst <= failures.size(); ++i) {
        const auto first = failures[i];
        const auto last = failures[i + burst - 1];
        if (last - first <= burst_span && now < last + burst_span) {
            return true;
        }
    }
    return false;
}

}  // namespace hub::fleet::access::throttle
