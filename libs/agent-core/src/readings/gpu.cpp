/*
 * Converts GPU vendors to and from their stored words through one shared table.
 */
#include "agent_core/readings/gpu.hpp"

#include <array>

namespace agent_core::readings::gpu {

namespace {

// The position is the value of GpuVendor, so words and enumerators must keep the same order.
constexpr std::array<std::string_view, 4> kWords{"nvidia", "amd", "intel", "apple"};

}  // namespace

std::string_view as_str(GpuVendor vendor) {
    return kWords[static_cast<std::size_t>(vendor)];
}

std::optional<GpuVendor> gpu_vendor_from_str(std::string_view stored) {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (kWords[i] == stored) {
            return static_cast<GpuVendor>(i);
        }
    }
    return std::nullopt;
}

}  // namespace agent_core::readings::gpu
