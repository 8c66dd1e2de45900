#pragma once

// What the gateway's desktop benchmarks share: the load line, the painter
// that keeps a desktop changing, and CPU time read for this process and for
// a gateway session's process.

#include <sys/types.h>

#include <optional>

namespace gateway::bench {

// Prints "uptime: ..." so that a run says how quiet the machine was.
void print_uptime();

// The painter: the root window of `display` ($DISPLAY when null) painted
// whole with one of a few photo-like images, a new one every 1/60 s, until
// the process is killed.
[[noreturn]] void repaint(const char* display, int width, int height);

// A red square of `side` pixels at x, y over a black root window on
// `display`, for a tool such as xdotool to move; its window id is written to
// `id_fd` in decimal with a newline. Stays until the process is killed.
[[noreturn]] void red_square(const char* display, int x, int y, int side, int id_fd);

// User and system CPU seconds of this process, and of another by its id.
double cpu_seconds_of_self();
double cpu_seconds_of(pid_t pid);

// The first child of a pelko-gateway listener (the process serving its
// session), waited for at most 10 s.
std::optional<pid_t> session_child(pid_t listener);

}  // namespace gateway::bench
