// The GPU readers over the same bytes: NVIDIA's lines, Intel's stream of
// objects, an AMD card of three texts and Apple's accelerators. Nothing
// throws; every figure read is finite and not negative, every name a label
// or the vendor's default, VRAM only with a total above zero.

#include <cmath>

#include "agent_core/readings/gpu.hpp"
#include "agent_core/readings/readings.hpp"
#include "support/check.hpp"

namespace {

namespace g = agent_core::readings::gpu;
using pelko::fuzz::require;

void check(const g::GpuReading& r) {
    require(agent_core::readings::label(r.name).has_value(), "a GPU name is a label", r.name);
    for (const auto& v : {r.busy_percent, r.temperature_c, r.power_w}) {
        require(!v || (std::isfinite(*v) && !std::signbit(*v)), "a figure is finite, >= 0");
    }
    require(!r.vram || r.vram->total_bytes != 0, "VRAM has a total");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = pelko::fuzz::text(data, size);
    for (const auto& r : g::nvidia::gpus(bytes)) {
        check(r);
    }
    if (auto r = g::intel::gpu(bytes)) {
        check(*r);
    }
    const auto third = bytes.size() / 3;
    check(g::amd::card(0, bytes.substr(0, 16), bytes.substr(0, third), bytes.substr(third, third),
                       bytes.substr(2 * third)));
    std::uint32_t index = 0;
    for (const auto& r : g::apple::gpus(bytes)) {
        check(r);
        require(r.index == index++, "Apple GPUs are numbered in order");
    }
    return 0;
}
