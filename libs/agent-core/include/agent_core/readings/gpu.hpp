#pragma once

// One GPU as a reading shows it at one moment, the vendors the hub knows,
// and the readers of each vendor's tool output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// NVIDIA's "nvidia-smi --query-gpu=index,name,utilization.gpu,memory.used,
// memory.total,temperature.gpu,power.draw --format=csv,noheader,nounits".
namespace nvidia {

inline constexpr std::string_view kDefaultName = "NVIDIA GPU";
// One line; nothing without the seven columns or with an unusable index.
std::optional<GpuReading> gpu(std::string_view line);
// A memory column in MiB, as bytes.
std::optional<std::uint64_t> mebibytes(std::string_view field);
// One reading per usable line, in line order.
std::vector<GpuReading> gpus(std::string_view output);

}  // namespace nvidia

// The AMD driver's files of one card under /sys/class/drm.
namespace amd {

inline constexpr std::string_view kDefaultName = "AMD GPU";
std::optional<double> busy_percent(std::string_view text);
std::optional<std::uint64_t> vram_bytes(std::string_view text);
// The card number is the index; an unusable name gives the default.
GpuReading card(std::uint32_t number, std::string_view name, std::string_view busy,
                std::string_view vram_used, std::string_view vram_total);

}  // namespace amd

// The stream of JSON objects of "intel_gpu_top -J", the last possibly cut.
namespace intel {

inline constexpr std::string_view kDefaultName = "Intel GPU";
// The figures of the last object with engines; nothing without one.
std::optional<GpuReading> gpu(std::string_view output);

}  // namespace intel

// macOS's "ioreg -r -d 1 -c IOAccelerator".
namespace apple {

inline constexpr std::string_view kDefaultName = "Apple GPU";
// What follows `"key" =` on the line, white space skipped.
std::optional<std::string_view> value(std::string_view line, std::string_view key);
// One reading per accelerator that shows a model, a utilisation or memory.
std::vector<GpuReading> gpus(std::string_view output);

}  // namespace apple

}  // namespace agent_core::readings::gpu
