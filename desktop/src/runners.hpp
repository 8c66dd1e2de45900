#pragma once

// The two ways the desktop starts other programs: system programs with a
// time limit and a capped capture of their output (os_program), and the
// programs carried beside the executable, in a clean environment, read on
// two threads into wiped buffers (carried). Both block; callers on the
// runtime call them from the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wiped.hpp"

namespace pelko_desktop::os_program {

enum class AtLimit { Kill, Leave };

struct Run {
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds limit{3000};
    AtLimit at_limit = AtLimit::Kill;
    bool capture = false;
    std::size_t cap = 0;
};

enum class Failure { Missing, NotStarted, FailedStatus, TimedOut, Unreadable };

std::string_view code(Failure failure);

std::expected<std::string, Failure> run(const Run& run);

// Disposes of a started program nobody waits for any more: killed and
// reaped, or reaped in the background when it ends on its own.
void leave(int pid, AtLimit at_limit);

}  // namespace pelko_desktop::os_program

namespace pelko_desktop::carried {

// The program of this name in the folder of the running executable, when it
// is a regular file there.
std::optional<std::filesystem::path> program(std::string_view name);

struct Description {
    std::filesystem::path path;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::milliseconds limit{10000};
};

// The most of each stream that is read.
inline constexpr std::size_t stream_cap = 65536;

struct ProgramError {
    enum class Kind { NotStarted, Failed, TimedOut, StatusUnreadable };
    Kind kind;
    std::string text;  // Failed: the first line of the program's error stream
};

std::string display(const ProgramError& error);

std::expected<std::string, ProgramError> run(const Description& description);

struct ExchangeError {
    enum class Kind { NotStarted, InputRefused, TimedOut, StatusUnreadable, Failed };
    Kind kind;
    Wiped error_output;            // Failed: the program's error stream
    std::optional<int> exit_code;  // Failed: absent when a signal ended it
};

std::string_view display(const ExchangeError& error);

std::expected<Wiped, ExchangeError> exchange(const Description& description,
                                             std::optional<std::string_view> input);

}  // namespace pelko_desktop::carried
