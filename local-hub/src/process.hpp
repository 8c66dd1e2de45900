#pragma once

// Child programs: started with a cleaned environment (a fixed PATH, C
// locale, UTC), working folder "/", no descriptor of ours but the three
// given, and ended when the launcher ends.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace pelko::local_hub {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The fixed part of every child's environment.
Environment clean_environment();

struct Program {
    std::string path;
    std::vector<std::string> args;  // after the program's name
    Environment env;
};

struct Spawned {
    pid_t pid = -1;
    int input = -1;   // write end of its standard input, when asked for
    int output = -1;  // read end of its standard output and error together
};

struct SpawnOptions {
    bool pipe_input = false;  // else /dev/null
    bool pipe_output = true;  // else /dev/null
    // The signal the child gets when the launcher ends (0: none).
    int death_signal = SIGKILL;
    bool new_session = false;
};

Result<Spawned> spawn(const Program& program, const SpawnOptions& options);

// How a finished program ended.
struct Exit {
    bool exited = false;  // else killed by a signal (or past its limit)
    int code = 0;
    bool timed_out = false;
};

struct Captured {
    Exit exit;
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a program to its end within the limit, its input written to its
// standard input, capturing at most 64 KiB of each output.
Result<Captured> capture(const Program& program, const std::string& input,
                         std::chrono::milliseconds limit);

// The first line of a text (no line end).
std::string first_line(std::string_view text);

}  // namespace pelko::local_hub
