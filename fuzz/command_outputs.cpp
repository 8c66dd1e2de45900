// The command-output readers of the collector: every line parser and the
// os-release reader over the same bytes, then the samples of two readings. Nothing throws; every
// sample is finite and not negative, percentages at most 100, labels of 1 to
// 128 bytes, and at most 32 disks and 32 interfaces get series.

#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "agent_core/readings/df.hpp"
#include "agent_core/readings/linux.hpp"
#include "agent_core/readings/macos.hpp"
#include "agent_core/readings/rates.hpp"
#include "fleet/metrics/os_release.hpp"
#include "support/check.hpp"

namespace {

namespace r = agent_core::readings;
using pelko::fuzz::require;

// Runs the Linux, macOS and df readers over the same bytes, whichever system they resemble, and
// gathers the results into one reading. `block` goes only to the df reader.
r::Reading reading_of(std::string_view bytes, std::uint64_t block) {
    r::Reading out;
    // The macOS CPU reader runs only when the Linux one finds nothing, so a reading holds at most
    // one of the two forms.
    if (auto cpu = r::linux::cpu(bytes)) {
        out.cpu = r::Cpu{*cpu};
    } else {
        out.cpu = r::macos::cpu(bytes);
    }
    out.memory = r::linux::memory(bytes);
    out.load = r::linux::load_average(bytes);
    out.uptime = r::linux::uptime_seconds(bytes);
    out.disks = r::df::disks(bytes, block);
    out.interfaces = r::linux::interfaces(bytes);
    // Appended after the Linux interfaces without removing duplicates, so a name found by both
    // readers stands twice in the reading.
    const auto mac = r::macos::interfaces(bytes);
    out.interfaces.insert(out.interfaces.end(), mac.begin(), mac.end());
    out.drive_counters = r::linux::drive_counters(bytes);
    // Drives are built from the counters just read, one of kind Disk per counter, so each
    // counter's name also has an entry in the drive list.
    std::vector<agent_core::readings::drives::Drive> drives;
    for (const auto& c : out.drive_counters) {
        drives.push_back({c.name, agent_core::readings::drives::DriveKind::Disk, 1, {}});
    }
    out.drives = drives;
    // The sysctl and memory results are discarded: these calls only have to return, whatever page
    // size the bytes gave.
    const auto s = r::macos::sysctl(bytes);
    (void)s.uptime_seconds(std::chrono::system_clock::time_point{});
    (void)r::macos::memory_used_bytes(bytes, s.page_size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = pelko::fuzz::text(data, size);
    if (auto id = hub::fleet::metrics::commands::os_release::distribution(bytes)) {
        require(!id->empty() && id->size() <= 32, "a distribution has 1 to 32 characters", *id);
        for (char c : *id) {
            require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                        c == '_',
                    "a distribution is a lower-case identifier", *id);
        }
    }
    // With an odd length the second half is longer: 7 bytes split into 3 and 4. Empty input gives
    // two empty readings.
    const auto half = bytes.size() / 2;
    // The halves use different block values, 1 and 1024, so the df reader is run with both.
    const auto before = reading_of(bytes.substr(0, half), 1);
    const auto now = reading_of(bytes.substr(half), 1024);
    for (const auto& disk : now.disks) {
        require(r::label(disk.mount).has_value(), "a mount point is a label", disk.mount);
    }
    const auto samples = r::rates::samples(&before, now, std::chrono::milliseconds(1500));
    std::set<std::string> disks;
    std::set<std::string> interfaces;
    for (const auto& s : samples) {
        // Infinity would pass the comparison with zero, so finiteness needs its own test.
        require(std::isfinite(s.value) && s.value >= 0, "a sample is finite and not negative");
        if (agent_core::points::is_percent(s.kind)) {
            require(s.value <= 100, "a percentage is at most 100");
        }
        if (agent_core::points::is_labelled(s.kind)) {
            require(!s.label.empty() && s.label.size() <= 128, "a label has 1 to 128 bytes",
                    s.label);
        }
        // Sets count distinct labels, so repeated samples for one disk count once.
        if (s.kind == agent_core::points::MetricKind::DiskBytes) {
            disks.insert(s.label);
        }
        if (s.kind == agent_core::points::MetricKind::NetworkInBps) {
            interfaces.insert(s.label);
        }
    }
    require(disks.size() <= 32 && interfaces.size() <= 32, "at most 32 disks and interfaces");
    return 0;
}
