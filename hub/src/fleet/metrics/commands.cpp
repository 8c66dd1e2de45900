/*
 * Builds the command lists for a device's operating system and files each output into the slot
 * named by its OutputKind. The command tables pair a command with its kind, and Parts::add picks
 * the parser by that kind. macOS values that need more than one output wait in fields of their own
 * until Parts::reading puts them together.
 */
#include "fleet/metrics/commands.hpp"

#include "agent_core/readings/df.hpp"
#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/linux.hpp"

namespace hub::fleet::metrics::commands {

namespace {

namespace cmd = ssh::link::command;
namespace readings = agent_core::readings;
using devices::OperatingSystem;
using std::chrono::milliseconds;

// The kernel's and the shell's tables, which every device has.
const FixedCommand& linux_line(std::size_t k) {
    // Positions follow the order of kLinuxMetrics. Reordering that table without changing commands
    // would hand outputs to the wrong parser.
    return cmd::kLinuxMetrics.at(k);
}

}  // namespace

FixedCommand lsblk(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return FixedCommand{"lsblk", {a, b, c, d}};
}

std::vector<Command> commands(OperatingSystem os) {
    const milliseconds limit = cmd::kMetricsLimit;
    switch (os) {
        case OperatingSystem::Linux:
            // The two lsblk lines are built here rather than taken from the table, which is why
            // the positions go from 6 to 9. They differ only in the last column, MOUNTPOINTS or
            // MOUNTPOINT, as older lsblk releases do not know the plural one. Either may fail
            // without ending the collection, since both are marked as not required.
            return {
                {linux_line(0), limit, OutputKind::Cpu},
                {linux_line(1), limit, OutputKind::Memory},
                {linux_line(2), limit, OutputKind::Interfaces},
                {linux_line(3), limit, OutputKind::Uptime},
                {linux_line(4), limit, OutputKind::Load},
                {linux_line(5), limit, OutputKind::Disks},
                {linux_line(6), limit, OutputKind::DriveCounters, false},
                {lsblk("-J", "-b", "-o", "NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINTS"), limit,
                 OutputKind::Drives, false},
                {lsblk("-J", "-b", "-o", "NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINT"), limit,
                 OutputKind::Drives, false},
                {linux_line(9), limit, OutputKind::Distribution, false},
            };
        case OperatingSystem::Macos:
            // The sysctl command has to stay ahead of vm_stat: add needs the page size from the
            // first to work out the memory from the second.
            return {
                {cmd::kMacSysctl, limit, OutputKind::MacSysctl},
                {cmd::kMacVmStat, limit, OutputKind::MacVmStat},
                {cmd::kMacDisks, limit, OutputKind::MacDisks},
                {cmd::kMacNetwork, limit, OutputKind::MacInterfaces},
                {cmd::kMacTop, cmd::kMacTopLimit, OutputKind::MacCpu},
            };
        case OperatingSystem::Windows:
        case OperatingSystem::Other:
            return {};
    }
    return {};
}

std::vector<GpuCommand> gpu_commands(OperatingSystem os) {
    switch (os) {
        case OperatingSystem::Linux:
            // Each vendor has its own command and limit, and the vendor travels with the command
            // to tell the outputs apart.
            return {
                {cmd::kNvidiaGpus, cmd::kNvidiaGpusLimit, GpuVendor::Nvidia},
                {cmd::kDrmGpus, cmd::kDrmGpusLimit, GpuVendor::Amd},
                {cmd::kIntelGpus, cmd::kIntelGpusLimit, GpuVendor::Intel},
            };
        case OperatingSystem::Macos:
            return {{cmd::kMacGpus, cmd::kMacGpusLimit, GpuVendor::Apple}};
        case OperatingSystem::Windows:
        case OperatingSystem::Other:
            return {};
    }
    return {};
}

void Parts::add(OutputKind kind, const CommandOutput& output) {
    // Leaves before the switch, so a failed command does not clear what an earlier one filled. If
    // the first lsblk succeeds and the second exits with 1, the drives of the first remain.
    if (output.truncated || output.exit_status != 0u) {
        return;
    }
    const std::string_view out = output.standard_output;
    switch (kind) {
        case OutputKind::Cpu:
            if (auto times = readings::linux::cpu(out)) {
                reading_.cpu = readings::Cpu{*times};
            } else {
                // An output that exited 0 but cannot be parsed empties the slot, unlike a failed
                // command.
                reading_.cpu.reset();
            }
            break;
        case OutputKind::Memory:
            reading_.memory = readings::linux::memory(out);
            break;
        case OutputKind::Interfaces:
            reading_.interfaces = readings::linux::interfaces(out);
            break;
        case OutputKind::Uptime:
            reading_.uptime = readings::linux::uptime_seconds(out);
            break;
        case OutputKind::Load:
            reading_.load = readings::linux::load_average(out);
            break;
        case OutputKind::Disks:
            // Linux and macOS share this parser and this slot; only the second argument differs, 1
            // here and 1024 for macOS.
            reading_.disks = readings::df::disks(out, 1);
            break;
        case OutputKind::DriveCounters:
            reading_.drive_counters = readings::linux::drive_counters(out);
            break;
        case OutputKind::Drives:
            if (auto listed = readings::drives::drives(out)) {
                reading_.drives = std::move(*listed);
            } else {
                reading_.drives.reset();
            }
            break;
        case OutputKind::Distribution:
            distribution_ = os_release::distribution(out);
            break;
        case OutputKind::MacSysctl:
            sysctl_ = readings::macos::sysctl(out);
            break;
        case OutputKind::MacVmStat:
            // Worked out at once, not in reading. Without an earlier sysctl output the parser gets
            // no page size, and a sysctl output filed later does not redo it.
            mac_memory_used_ = readings::macos::memory_used_bytes(
                out, sysctl_ ? sysctl_->page_size : std::nullopt);
            break;
        case OutputKind::MacDisks:
            reading_.disks = readings::df::disks(out, 1024);
            break;
        case OutputKind::MacInterfaces:
            reading_.interfaces = readings::macos::interfaces(out);
            break;
        case OutputKind::MacCpu:
            reading_.cpu = readings::macos::cpu(out);
            break;
    }
}

Reading Parts::reading(std::chrono::system_clock::time_point at) const {
    // Works on a copy, so the parts stay unchanged and a second call with another time starts from
    // the same slots.
    Reading r = reading_;
    if (sysctl_) {
        if (!r.load) {
            r.load = sysctl_->load_averages;
        }
        if (!r.uptime) {
            // The sysctl uptime depends on the moment asked about, so it is worked out here from
            // the given time rather than in add.
            r.uptime = sysctl_->uptime_seconds(at);
        }
        // Needs both halves: a total without the used bytes, or the reverse, leaves the memory
        // empty rather than half filled.
        if (!r.memory && sysctl_->memory_size && mac_memory_used_) {
            r.memory = readings::Memory{*sysctl_->memory_size, *mac_memory_used_};
        }
    }
    return r;
}

}  // namespace hub::fleet::metrics::commands
