#pragma once

// Running a built program from a test: its arguments and environment given
// exactly, its standard output and error collected, every wait bounded. A
// pelko-hub whose environment names no PELKO_PROBE_DENY is given the test
// hosts' networks alone (pelko::testing::probe_deny); a test sets
// "PELKO_PROBE_DENY=" for a hub without a deny list.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hub::test_support {

// The path of the built pelko-hub (set by the build for the tests that run it).
#ifdef PELKO_HUB_BINARY
inline constexpr const char* hub_binary = PELKO_HUB_BINARY;
#endif

struct Finished {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
    bool timed_out = false;
};

// Runs the program to its end, killing it after `limit`.
Finished run_program(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program left running while the test talks to it.
class Running {
  public:
    Running(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env);
    ~Running();  // kills it when still running
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output until a whole line satisfies `match` or `limit`
    // passes; gives that line. Lines read are kept in `out_lines`.
    std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds limit);

    void signal(int number) const;

    // Waits for the end (collecting the rest of both streams), killing it
    // after `limit`.
    Finished wait(std::chrono::milliseconds limit);

    const std::vector<std::string>& out_lines() const { return lines_; }

  private:
    void pump(std::chrono::steady_clock::time_point until, bool to_end);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;      // all of standard output so far
    std::string partial_;  // the unfinished last line
    std::string err_;
    std::vector<std::string> lines_;
    std::size_t matched_ = 0;  // lines already offered to a matcher
    bool out_closed_ = false;
    bool err_closed_ = false;
    std::optional<int> status_;
};

}  // namespace hub::test_support
