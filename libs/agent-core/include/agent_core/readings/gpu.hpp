#pragma once

// One GPU as a reading shows it at one moment, and the vendors the hub knows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::readings::gpu {

enum class GpuVendor : std::uint8_t { Nvidia, Amd, Intel, Apple };

std::string_view as_str(GpuVendor vendor);
// Exactly "nvidia", "amd", "intel" or "apple".
std::optional<GpuVendor> gpu_vendor_from_str(std::string_view stored);

struct Vram {
    std::uint64_t used_bytes = 0;
    std::uint64_t total_bytes = 0;  // never zero
    friend bool operator==(const Vram&, const Vram&) = default;
};

struct GpuReading {
    // The GPU's number among its vendor's GPUs on the device, as its parser
    // counts it.
    std::uint32_t index = 0;
    std::string name;
    GpuVendor vendor = GpuVendor::Nvidia;
    std::optional<double> busy_percent;  // not capped here
    std::optional<Vram> vram;
    std::optional<double> temperature_c;
    std::optional<double> power_w;
    // System memory in use by a unified-memory GPU.
    std::optional<std::uint64_t> memory_in_use;
    friend bool operator==(const GpuReading&, const GpuReading&) = default;
};

}  // namespace agent_core::readings::gpu
