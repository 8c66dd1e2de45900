/*
 * Reads the text of the Linux proc files for processor time, memory, network, uptime, load and
 * drive activity. The functions share no state, and each takes a whole text. Those returning a
 * list skip lines they cannot read, while those returning one result give nothing when it cannot
 * be formed.
 */
#include "agent_core/readings/linux.hpp"

#include <limits>
#include <string>

namespace agent_core::readings::linux {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The first present line, if any.
std::optional<std::string_view> first_line(std::string_view output) {
    for (const auto& line : positional_lines(output)) {
        if (line) {
            return line;
        }
    }
    return std::nullopt;
}

// Requires the exact word cpu, which passes over per-core lines such as cpu0. Every column adds to
// total, and columns 4 and 5, idle and iowait, add to idle as well: "cpu 100 0 50 800 50" gives
// total 1000 and idle 850.
std::optional<Cpu::Times> cpu_line(std::string_view line) {
    const auto f = text::fields(line);
    if (f.size() < 5 || f[0] != "cpu") {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
    for (std::size_t k = 1; k < f.size(); ++k) {
        auto v = text::unsigned_integer(f[k]);
        // Tested before adding, as a wrapped sum would look like a valid small one.
        if (!v || *v > kMax - total) {
            return std::nullopt;
        }
        total += *v;
        if (k == 4 || k == 5) {
            if (*v > kMax - idle) {
                return std::nullopt;
            }
            idle += *v;
        }
    }
    return Cpu::Times{idle, total};
}

}  // namespace

std::optional<Cpu::Times> cpu(std::string_view output) {
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        if (auto times = cpu_line(*line)) {
            return times;
        }
    }
    return std::nullopt;
}

std::optional<Memory> memory(std::string_view output) {
    // MemTotal, MemAvailable, MemFree, Buffers, Cached, in bytes once read.
    constexpr std::string_view kKeys[] = {"MemTotal", "MemAvailable", "MemFree", "Buffers",
                                          "Cached"};
    std::optional<std::uint64_t> values[5];
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto key = line->substr(0, colon);
        for (std::size_t k = 0; k < 5; ++k) {
            // Keys match exactly, so SwapCached is not taken for Cached, and the first readable
            // value of a key is kept.
            if (key != kKeys[k] || values[k]) {
                continue;
            }
            const auto f = text::fields(line->substr(colon + 1));
            if (f.empty()) {
                break;
            }
            auto kib = text::unsigned_integer(f[0]);
            // 2^54 times 1024 is 2^64, so smaller counts can be scaled without overflow.
            if (kib && *kib < (std::uint64_t{1} << 54)) {
                values[k] = *kib * 1024;
            }
            break;
        }
    }
    const auto& total = values[0];
    if (!total || *total == 0) {
        return std::nullopt;
    }
    // The kernel's own estimate is preferred: total 16000 with 6000 available means 10000 used.
    // Available above total gives 0, where the subtraction would wrap.
    if (const auto& available = values[1]) {
        return Memory{*total, *available > *total ? 0 : *total - *available};
    }
    // Without that estimate, free, buffers and cached memory together count as spare, and all
    // three are needed.
    if (!values[2] || !values[3] || !values[4]) {
        return std::nullopt;
    }
    const std::uint64_t a = *values[2];
    const std::uint64_t b = *values[3];
    const std::uint64_t c = *values[4];
    // The first half proves that a + b does not wrap before the second half uses it.
    if (a > kMax - b || a + b > kMax - c) {
        return std::nullopt;
    }
    const std::uint64_t spare = a + b + c;
    return Memory{*total, spare > *total ? 0 : *total - spare};
}

std::vector<Interface> interfaces(std::string_view output) {
    std::vector<Interface> out;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        const auto colon = line->find(':');
        // The table's header lines hold no colon and drop out here.
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto name = label(text::trim(line->substr(0, colon)));
        if (!name) {
            continue;
        }
        const auto f = text::fields(line->substr(colon + 1));
        if (f.size() < 9) {
            continue;
        }
        auto in = text::unsigned_integer(f[0]);
        // Eight receive columns come first, so field 0 is bytes received and field 8 bytes sent.
        auto sent = text::unsigned_integer(f[8]);
        if (!in || !sent) {
            continue;
        }
        out.push_back(Interface{std::string(*name), *in, *sent});
    }
    return out;
}

std::optional<double> uptime_seconds(std::string_view output) {
    const auto line = first_line(output);
    if (!line) {
        return std::nullopt;
    }
    const auto f = text::fields(*line);
    if (f.empty()) {
        return std::nullopt;
    }
    // Only the first figure is uptime; the second, idle time, is ignored.
    return number(f[0]);
}

std::optional<Load> load_average(std::string_view output) {
    const auto line = first_line(output);
    if (!line) {
        return std::nullopt;
    }
    const auto f = text::fields(*line);
    return load(f);
}

std::vector<DriveCounters> drive_counters(std::string_view output) {
    std::vector<DriveCounters> out;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        const auto f = text::fields(*line);
        // Fields 5 and 9 are sectors read and written, and 12 is milliseconds spent on I/O; they
        // are passed on unscaled.
        if (f.size() < 13) {
            continue;
        }
        const auto name = label(f[2]);
        auto read = text::unsigned_integer(f[5]);
        auto written = text::unsigned_integer(f[9]);
        auto io = text::unsigned_integer(f[12]);
        if (!name || !read || !written || !io) {
            continue;
        }
        out.push_back(DriveCounters{std::string(*name), *read, *written, *io});
    }
    return out;
}

}  // namespace agent_core::readings::linux
