#pragma once

// The only commands the hub runs on a device: programs and arguments fixed
// here, with a device's MAC address the one argument that comes from data.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/devices/model.hpp"

namespace hub::fleet::ssh::link::command {

using Argument = std::variant<std::string_view, devices::MacAddress>;

struct FixedCommand {
    std::string_view program;
    std::vector<Argument> arguments;

    // The program, then for each argument a space and its text, or the MAC
    // address as six lower-case hex pairs joined by ":". Nothing is quoted:
    // the fixed texts are written for the device's login shell, and a MAC
    // address holds only hex digits and colons.
    std::string line() const;
};

// Wake-on-LAN through a site's relay.
FixedCommand wake_on_lan(const devices::MacAddress& mac);

// The fixed texts, as the device's shell reads them (the quotes of the
// container listing and the "*" patterns of the GPU reading are its).
inline const FixedCommand kContainers{"docker ps -a --no-trunc --format '{{json .}}'", {}};
inline const FixedCommand kServiceUnits{"systemctl list-units --all --plain --no-legend --no-pager",
                                        {}};
inline const FixedCommand kOperatingSystem{"uname -s", {}};

inline const std::vector<FixedCommand> kLinuxMetrics = {
    {"cat /proc/stat", {}},
    {"cat /proc/meminfo", {}},
    {"cat /proc/net/dev", {}},
    {"cat /proc/uptime", {}},
    {"cat /proc/loadavg", {}},
    {"df -P -B1", {}},
    {"cat /proc/diskstats", {}},
    {"lsblk -J -b -o NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINTS", {}},
    {"lsblk -J -b -o NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINT", {}},
    {"cat /etc/os-release", {}},
};
inline constexpr std::chrono::seconds kMetricsLimit{5};

inline const FixedCommand kMacSysctl{"sysctl -n hw.memsize hw.pagesize vm.loadavg kern.boottime",
                                     {}};
inline const FixedCommand kMacVmStat{"vm_stat", {}};
inline const FixedCommand kMacDisks{"df -P -k", {}};
inline const FixedCommand kMacNetwork{"netstat -ib -n", {}};
inline const FixedCommand kMacTop{"top -l 2 -n 0 -s 1", {}};
// Every macOS metrics command has kMetricsLimit but "top", which samples
// twice a second apart.
inline constexpr std::chrono::seconds kMacTopLimit{8};

inline const FixedCommand kNvidiaGpus{
    "nvidia-smi --query-gpu=index,name,utilization.gpu,memory.used,memory.total,"
    "temperature.gpu,power.draw --format=csv,noheader,nounits",
    {}};
inline const FixedCommand kDrmGpus{
    "grep -H . /sys/class/drm/card*/device/gpu_busy_percent "
    "/sys/class/drm/card*/device/mem_info_vram_used "
    "/sys/class/drm/card*/device/mem_info_vram_total",
    {}};
inline const FixedCommand kIntelGpus{
    "timeout --preserve-status -s INT -k 1 2 intel_gpu_top -J -s 500", {}};
inline constexpr std::chrono::seconds kNvidiaGpusLimit{5};
inline constexpr std::chrono::seconds kDrmGpusLimit{5};
inline constexpr std::chrono::seconds kIntelGpusLimit{4};

inline const FixedCommand kMacGpus{"ioreg -r -d 1 -c IOAccelerator", {}};
inline constexpr std::chrono::seconds kMacGpusLimit{5};

}  // namespace hub::fleet::ssh::link::command
