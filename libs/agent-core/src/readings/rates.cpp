/*
 * Turns the current reading, and the previous one if there is any, into a flat list of metric
 * samples. Gauges such as memory, load and disk use come from the current reading alone, while
 * network and drive rates are counter differences divided by the elapsed time. Disks and
 * interfaces pass a filter that also sorts them, removes repeats and caps their number. Every
 * sample goes through one helper that drops unusable values and limits percentages. Nothing is
 * remembered here: the caller keeps the previous reading and measures the time between the two.
 */
#include "agent_core/readings/rates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace agent_core::readings {

namespace {

using points::MetricKind;
using points::Sample;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A value that is not finite or is below zero is dropped silently, as is a sample that
// Sample::make refuses. Percentages stop at 100, because timing jitter can carry a computed share
// slightly above it.
void add(std::vector<Sample>& out, MetricKind kind, std::string label, double value) {
    if (!std::isfinite(value) || value < 0) {
        return;
    }
    if (points::is_percent(kind)) {
        value = std::min(value, 100.0);
    }
    if (auto s = Sample::make(kind, std::move(label), value)) {
        out.push_back(std::move(*s));
    }
}

// Whole seconds and the remainder are converted apart, which keeps the fraction exact for long
// spans. The divisor requires Elapsed to count nanoseconds: 2500000000 gives 2 + 0.5.
double seconds(Elapsed e) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(e);
    return static_cast<double>(whole.count()) +
           static_cast<double>((e - whole).count()) / 1'000'000'000.0;
}

// Returns pointers into items, so the caller must keep that vector alive and unchanged while using
// them.
template <class T, class Label>
std::vector<const T*> kept(const std::vector<T>& items, bool (*wanted)(const T&), Label label_of) {
    std::vector<const T*> out;
    for (const auto& item : items) {
        if (wanted(item)) {
            out.push_back(&item);
        }
    }
    // Sorting brings equal labels together for std::unique, and its stability makes the first one
    // in input order survive. The cap comes last, so repeats use up no places.
    std::stable_sort(out.begin(), out.end(),
                     [&](const T* a, const T* b) { return label_of(*a) < label_of(*b); });
    out.erase(std::unique(out.begin(), out.end(),
                          [&](const T* a, const T* b) { return label_of(*a) == label_of(*b); }),
              out.end());
    if (out.size() > labels::kMaxKept) {
        out.resize(labels::kMaxKept);
    }
    return out;
}

// A Busy form is already a percentage and needs no earlier reading. Times are running totals and
// need two: total going from 1000 to 1200 and idle from 700 to 850 give (200 - 150) / 200, or 25
// percent.
std::optional<double> cpu_percent(const Reading* previous, const Reading& current,
                                  Elapsed elapsed) {
    if (!current.cpu) {
        return std::nullopt;
    }
    if (const auto* busy = std::get_if<Cpu::Busy>(&current.cpu->form)) {
        return busy->percent;
    }
    const auto& now = std::get<Cpu::Times>(current.cpu->form);
    if (previous == nullptr || !previous->cpu || elapsed <= Elapsed::zero()) {
        return std::nullopt;
    }
    const auto* before = std::get_if<Cpu::Times>(&previous->cpu->form);
    // Totals that stand still would divide by zero, and totals that went back would wrap in the
    // subtractions below. A change of form between the readings also gives no result.
    if (before == nullptr || now.total <= before->total || now.idle < before->idle) {
        return std::nullopt;
    }
    const std::uint64_t total = now.total - before->total;
    const std::uint64_t idle = now.idle - before->idle;
    // Idle may not have grown by more than the total, or the unsigned difference below would wrap.
    if (total < idle) {
        return std::nullopt;
    }
    return static_cast<double>(total - idle) / static_cast<double>(total) * 100.0;
}

// Returns the first match as a pointer into list, or null when the name is absent.
const DriveCounters* counters_of(const std::vector<DriveCounters>& list, std::string_view name) {
    for (const auto& c : list) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

const Interface* interface_of(const std::vector<Interface>& list, std::string_view name) {
    for (const auto& i : list) {
        if (i.name == name) {
            return &i;
        }
    }
    return nullptr;
}

}  // namespace

namespace labels {

// True for a mount worth reporting, false for system ones. The block-device listing uses the same
// rule for the mounts of a drive.
bool is_operator_mount(std::string_view mount) {
    // The shortest prefix in the table has four characters, so a shorter path such as "/" cannot
    // match any.
    if (mount.size() < 4) {
        return true;
    }
    // Must come before the loop, where the "/System/Volumes" prefix would refuse it.
    if (mount == "/System/Volumes/Data") {
        return true;
    }
    static constexpr std::array<std::string_view, 9> kSystem{"/dev",
                                                             "/run",
                                                             "/sys",
                                                             "/proc",
                                                             "/snap",
                                                             "/Library/Developer/CoreSimulator",
                                                             "/private/var/run",
                                                             "/recovery",
                                                             "/System/Volumes"};
    for (const auto prefix : kSystem) {
        // Matches whole path components: "/dev" and "/dev/shm" are refused, "/devices" is not.
        if (mount == prefix || (mount.starts_with(prefix) && mount.size() > prefix.size() &&
                                mount[prefix.size()] == '/')) {
            return false;
        }
    }
    // A plain prefix without a component boundary, so "/tmp/.mount_abc" is refused too.
    return !mount.starts_with("/tmp/.mount_");
}

// The table is compared with the whole filesystem text, while loop devices go by prefix, so that
// "/dev/loop0" and "/dev/loop12" are both refused.
bool wanted_disk(const Disk& disk) {
    static constexpr std::array<std::string_view, 6> kVirtual{"map",     "tmpfs",    "devfs",
                                                              "overlay", "devtmpfs", "squashfs"};
    for (const auto fs : kVirtual) {
        if (disk.filesystem == fs) {
            return false;
        }
    }
    return !disk.filesystem.starts_with("/dev/loop") && is_operator_mount(disk.mount);
}

bool wanted_interface(const Interface& interface) {
    return interface.name != "lo" && interface.name != "lo0";
}

std::vector<const Disk*> kept_disks(const std::vector<Disk>& disks) {
    return kept(disks, &wanted_disk, [](const Disk& d) -> const std::string& { return d.mount; });
}

std::vector<const Interface*> kept_interfaces(const std::vector<Interface>& interfaces) {
    return kept(interfaces, &wanted_interface,
                [](const Interface& i) -> const std::string& { return i.name; });
}

}  // namespace labels

namespace activity {

// The drives come from the current reading. One without counters in both readings, such as a disk
// just plugged in, yields no samples this time.
std::vector<Sample> drive_activity(const Reading& previous, const Reading& current,
                                   Elapsed elapsed) {
    std::vector<Sample> out;
    const double e = seconds(elapsed);
    if (!(e > 0) || !current.drives) {
        return out;
    }
    for (const auto& drive : *current.drives) {
        const auto* now = counters_of(current.drive_counters, drive.name);
        const auto* before = counters_of(previous.drive_counters, drive.name);
        if (now == nullptr || before == nullptr) {
            continue;
        }
        // A counter below its earlier value means it was reset or wrapped. The whole drive is
        // skipped, since the unsigned differences below would become huge.
        if (now->sectors_read < before->sectors_read ||
            now->sectors_written < before->sectors_written || now->io_ms < before->io_ms) {
            continue;
        }
        const std::uint64_t read = now->sectors_read - before->sectors_read;
        const std::uint64_t written = now->sectors_written - before->sectors_written;
        // 2^55 sectors of 512 bytes are 2^64 bytes, the first product that no longer fits in 64
        // bits.
        constexpr std::uint64_t kTooMany = std::uint64_t{1} << 55;
        if (read >= kTooMany || written >= kTooMany) {
            continue;
        }
        const auto io = static_cast<double>(now->io_ms - before->io_ms);
        add(out, MetricKind::DiskReadBps, drive.name, static_cast<double>(read * 512) / e);
        add(out, MetricKind::DiskWriteBps, drive.name, static_cast<double>(written * 512) / e);
        // Busy milliseconds over elapsed milliseconds: 500 ms of activity in 2 s gives 500 / 2000,
        // or 25 percent.
        add(out, MetricKind::DiskBusyPercent, drive.name, io / (1000.0 * e) * 100.0);
    }
    return out;
}

}  // namespace activity

namespace rates {

// previous may be null, as on the first reading; then just the values that need no difference are
// returned.
std::vector<Sample> samples(const Reading* previous, const Reading& current, Elapsed elapsed) {
    std::vector<Sample> out;
    if (auto cpu = cpu_percent(previous, current, elapsed)) {
        add(out, MetricKind::CpuPercent, "", *cpu);
    }
    if (current.memory && current.memory->total != 0) {
        const auto total = current.memory->total;
        // Use above the total is cut to the total, which also keeps the byte sample in line with
        // the percentage.
        const auto used = std::min(current.memory->used, total);
        add(out, MetricKind::MemoryPercent, "",
            static_cast<double>(used) / static_cast<double>(total) * 100.0);
        add(out, MetricKind::MemoryBytes, "", static_cast<double>(used));
    }
    if (current.uptime) {
        add(out, MetricKind::UptimeSeconds, "", *current.uptime);
    }
    if (current.load) {
        add(out, MetricKind::Load1, "", (*current.load)[0]);
        add(out, MetricKind::Load5, "", (*current.load)[1]);
        add(out, MetricKind::Load15, "", (*current.load)[2]);
    }
    for (const Disk* disk : labels::kept_disks(current.disks)) {
        if (disk->total == 0) {
            continue;
        }
        const auto used = std::min(disk->used, disk->total);
        // The share is of used plus available, not of total, so reserved space does not count as
        // room. With total 100, used 60 and available 30 it is 60 / 90, about 66.7 percent. The
        // sum stops at kMax instead of wrapping.
        const auto room = disk->available > kMax - used ? kMax : used + disk->available;
        // Nothing used and nothing available would divide by zero.
        if (room == 0) {
            continue;
        }
        add(out, MetricKind::DiskPercent, disk->mount,
            static_cast<double>(used) / static_cast<double>(room) * 100.0);
        add(out, MetricKind::DiskBytes, disk->mount, static_cast<double>(used));
    }
    if (previous == nullptr) {
        return out;
    }
    const double e = seconds(elapsed);
    if (e > 0) {
        for (const Interface* now : labels::kept_interfaces(current.interfaces)) {
            // Finds the first entry of that name, just as kept_interfaces keeps the first, so
            // repeated names compare like with like. An interface that is new or whose counters
            // fell is skipped until the next reading.
            const auto* before = interface_of(previous->interfaces, now->name);
            if (before == nullptr || now->bytes_in < before->bytes_in ||
                now->bytes_out < before->bytes_out) {
                continue;
            }
            add(out, MetricKind::NetworkInBps, now->name,
                static_cast<double>(now->bytes_in - before->bytes_in) / e);
            add(out, MetricKind::NetworkOutBps, now->name,
                static_cast<double>(now->bytes_out - before->bytes_out) / e);
        }
    }
    auto drives = activity::drive_activity(*previous, current, elapsed);
    out.insert(out.end(), std::make_move_iterator(drives.begin()),
               std::make_move_iterator(drives.end()));
    return out;
}

}  // namespace rates

}  // namespace agent_core::readings
