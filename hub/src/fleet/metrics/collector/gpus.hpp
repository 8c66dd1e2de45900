#pragma once

// GPU discovery of the SSH collector: which GPU commands are worth running
// this round, what each answered, the device's GPU list with hub indexes
// that stay put while a tool keeps reporting a GPU under the same number,
// and the GPU samples.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/points.hpp"
#include "agent_core/readings/gpu.hpp"
#include "agent_core/readings/readings.hpp"
#include "fleet/metrics/commands.hpp"
#include "fleet/metrics/model.hpp"
#include "fleet/ssh/link.hpp"

namespace hub::fleet::metrics::collector::gpus {

using agent_core::points::Sample;
using agent_core::readings::Reading;
using agent_core::readings::gpu::GpuReading;
using agent_core::readings::gpu::GpuVendor;

// A full discovery is redone after this long.
inline constexpr std::chrono::hours kRediscovery{24};
// A boot instant that moved further than this is a reboot.
inline constexpr std::chrono::seconds kRebootDrift{60};
// A discovery this soon after boot may have missed GPUs still starting.
inline constexpr std::chrono::minutes kSettling{5};
// Outputs longer than this are not parsed.
inline constexpr std::size_t kMaxOutput = 262'144;
// GPUs a device keeps, and the hub indexes they may have.
inline constexpr std::size_t kMaxGpus = 32;
inline constexpr std::uint32_t kIndexLimit = 64;
// AMD cards gathered from one output.
inline constexpr std::size_t kMaxCards = 32;

struct Answer {
    enum class Kind {
        Readings,  // an empty list says the vendor has no GPU here
        Failed,    // the tool ran and failed
        Missing,   // no answer: not asked, timed out, cut, too long
    };
    Kind kind = Kind::Missing;
    std::vector<GpuReading> readings;

    static Answer missing() { return {}; }
};

// One answer per planned command, in plan order.
using Answers = std::vector<std::pair<GpuVendor, Answer>>;

struct Found {
    std::string name;
    std::uint32_t index = 0;  // the hub's, below 64
    bool has_vram = false;
    GpuVendor vendor = GpuVendor::Nvidia;
    std::uint32_t tool_index = 0;
    friend bool operator==(const Found&, const Found&) = default;
};

struct Discovered {
    std::vector<Found> found;  // by index, at most 32
    std::vector<GpuVendor> unanswered;
    Instant found_at{};
    std::optional<Instant> boot_at;
    bool stale = false;  // a failed collection since: look afresh
    friend bool operator==(const Discovered&, const Discovered&) = default;
};

struct Look {
    enum class Kind { Fresh, Retry, Settled };
    Kind kind = Kind::Fresh;
    std::vector<GpuVendor> retry;  // Retry's vendors
    Instant now{};
    std::optional<Instant> boot_at;
};

struct GpuRound {
    std::vector<Sample> samples;
    std::optional<Discovered> discovered;
    bool looked = false;  // the GPU list may have changed
};

// now minus the reading's uptime.
std::optional<Instant> boot_at(const Reading& reading, Instant now);
Look due(const std::optional<Discovered>& previous, std::optional<Instant> boot, Instant now);

struct Plan {
    std::vector<commands::GpuCommand> commands;
    std::optional<Discovered> previous;
    Look look;

    static Plan make(devices::OperatingSystem os, std::optional<Discovered> previous,
                     const Reading& reading, Instant now);
    GpuRound finish(const Answers& answers) const;
};

Answer answer(GpuVendor vendor, const ssh::link::CommandOutput& output);

namespace sysfs {

// The AMD readings of "grep -H ." over the cards' files, by card number.
std::vector<GpuReading> cards(std::string_view output);

}  // namespace sysfs

Discovered merge(const Look& look, const std::optional<Discovered>& previous,
                 const Answers& answers);
std::vector<Sample> samples(const Discovered& discovered, const Answers& answers);

}  // namespace hub::fleet::metrics::collector::gpus
