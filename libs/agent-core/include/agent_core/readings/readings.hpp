#pragma once

// What one collection read from a device, and the text rules every parser of
// command output shares: only complete lines count, each checked for UTF-8
// on its own; labels, numbers and load averages as devices print them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/readings/drives.hpp"

namespace agent_core::readings {

struct Cpu {
    // Clock ticks since boot, the form Linux gives.
    struct Times {
        std::uint64_t idle = 0;
        std::uint64_t total = 0;
        friend bool operator==(const Times&, const Times&) = default;
    };
    // A busy percentage measured on the device.
    struct Busy {
        double percent = 0;
        friend bool operator==(const Busy&, const Busy&) = default;
    };
    std::variant<Times, Busy> form;
    friend bool operator==(const Cpu&, const Cpu&) = default;
};

struct Memory {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    friend bool operator==(const Memory&, const Memory&) = default;
};

// The 1-, 5- and 15-minute load averages.
using Load = std::array<double, 3>;

struct Disk {
    std::string filesystem;  // the first column as printed
    std::string mount;       // a label, inner spaces kept
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t available = 0;
    friend bool operator==(const Disk&, const Disk&) = default;
};

struct Interface {
    std::string name;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    friend bool operator==(const Interface&, const Interface&) = default;
};

struct DriveCounters {
    std::string name;
    std::uint64_t sectors_read = 0;     // 512-byte sectors since boot
    std::uint64_t sectors_written = 0;  // 512-byte sectors since boot
    std::uint64_t io_ms = 0;            // time spent doing I/O since boot
    friend bool operator==(const DriveCounters&, const DriveCounters&) = default;
};

// A part is absent or empty when its command failed or gave nothing.
struct Reading {
    std::optional<Cpu> cpu;
    std::optional<Memory> memory;
    std::optional<Load> load;
    std::optional<double> uptime;  // seconds since boot
    std::vector<Disk> disks;
    std::vector<Interface> interfaces;
    std::vector<DriveCounters> drive_counters;
    // Empty is a listing without drives, absent no listing.
    std::optional<std::vector<drives::Drive>> drives;
    friend bool operator==(const Reading&, const Reading&) = default;
};

// The complete lines of an output, each with its line feed, or absent when
// its bytes are not UTF-8; what follows the last line feed is dropped.
std::vector<std::optional<std::string_view>> positional_lines(std::string_view output);

// The text when it has 1 to 128 bytes, no code point below U+0020, none from
// U+007F to U+009F and no U+FFFD.
std::optional<std::string_view> label(std::string_view text);

// A decimal number that is finite with a clear sign bit ("-0" is refused);
// the text is not trimmed.
std::optional<double> number(std::string_view text);

// The next three fields as load averages when each is a `number`.
std::optional<Load> load(std::span<const std::string_view> fields);

namespace text {

// Unicode white space, as a parser's fields are separated by.
bool is_space(char32_t c);
// The maximal runs of characters other than white space, of valid UTF-8.
std::vector<std::string_view> fields(std::string_view line);
// Without white space at both ends.
std::string_view trim(std::string_view text);
// An optional "+" and ASCII digits, of at most 2^64 - 1.
std::optional<std::uint64_t> unsigned_integer(std::string_view text);
// The bytes are UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
bool is_utf8(std::string_view bytes);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace text

}  // namespace agent_core::readings
