#pragma once

// The read-only commands the collector runs on a device, by its operating
// system, and the filing of their outputs into one reading.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/readings/gpu.hpp"
#include "agent_core/readings/macos.hpp"
#include "agent_core/readings/readings.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/metrics/os_release.hpp"
#include "fleet/ssh/link.hpp"

namespace hub::fleet::metrics::commands {

using agent_core::readings::Reading;
using agent_core::readings::gpu::GpuVendor;
using ssh::link::CommandOutput;
using ssh::link::FixedCommand;

// Which part of the reading a command's output fills.
enum class OutputKind {
    Cpu,
    Memory,
    Interfaces,
    Uptime,
    Load,
    Disks,
    DriveCounters,
    Drives,
    Distribution,
    MacSysctl,
    MacVmStat,
    MacDisks,
    MacInterfaces,
    MacCpu,
};

struct Command {
    FixedCommand command;
    std::chrono::milliseconds limit;
    OutputKind kind;
    // A failure to run it ends the collection.
    bool required = true;
};

struct GpuCommand {
    FixedCommand command;
    std::chrono::milliseconds limit;
    GpuVendor vendor;
};

// In the order they run; none for windows and other.
std::vector<Command> commands(devices::OperatingSystem os);
std::vector<GpuCommand> gpu_commands(devices::OperatingSystem os);
// "lsblk" with the four arguments.
FixedCommand lsblk(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// The usable outputs of one round, slot by slot.
class Parts {
  public:
    // Files an output that exited 0 and was not cut; any other fills
    // nothing. A later output of the same kind replaces an earlier one.
    void add(OutputKind kind, const CommandOutput& output);

    bool has_drives() const { return reading_.drives.has_value(); }
    // Takes the distribution out of the parts.
    std::optional<std::string> take_distribution() { return std::move(distribution_); }
    // The reading, the macOS values filling what the slots left empty.
    Reading reading(std::chrono::system_clock::time_point at) const;

  private:
    Reading reading_;
    std::optional<std::uint64_t> mac_memory_used_;
    std::optional<agent_core::readings::macos::Sysctl> sysctl_;
    std::optional<std::string> distribution_;
};

}  // namespace hub::fleet::metrics::commands
