#pragma once

// The readings of a macOS device: "sysctl -n hw.memsize hw.pagesize
// vm.loadavg kern.boottime", "vm_stat", "top -l 2 -n 0 -s 1" and
// "netstat -ib -n".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_core/readings/readings.hpp"

namespace agent_core::readings::macos {

// The four values of the sysctl output, one per line by position.
struct Sysctl {
    std::optional<std::uint64_t> memory_size;
    std::optional<std::uint64_t> page_size;
    std::optional<Load> load_averages;
    std::optional<std::int64_t> boot_seconds;  // since the Unix epoch

    // Seconds since boot at `now`; nothing without a boot time, or when it
    // lies after now or 2^32 seconds or more before it.
    std::optional<double> uptime_seconds(std::chrono::system_clock::time_point now) const;

    friend bool operator==(const Sysctl&, const Sysctl&) = default;
};

Sysctl sysctl(std::string_view output);
// Application, wired and compressed pages, times the page size the output
// names or else `page_size`.
std::optional<std::uint64_t> memory_used_bytes(std::string_view output,
                                               std::optional<std::uint64_t> page_size);
// 100 minus the idle of the second sample.
std::optional<Cpu> cpu(std::string_view output);
// The link-level rows, in output order.
std::vector<Interface> interfaces(std::string_view output);

}  // namespace agent_core::readings::macos
