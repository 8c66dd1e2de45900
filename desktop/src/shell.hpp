#pragma once

// The shell's start and end: the command-line mode check, the shared states,
// the context check on a large stack, the window, the set-up step and the
// exit sequence. Other parts of the desktop add their set-up and exit steps
// and their commands here.

#include <functional>
#include <vector>

#include "commands.hpp"
#include "states.hpp"

namespace pelko_desktop::shell {

struct Steps {
    // Run on the GTK thread once the main window exists, in order.
    std::vector<std::function<void(commands::Context&)>> setup;
    // Run on the GTK thread after the event loop ended, in order.
    std::vector<std::function<void(commands::Context&)>> exit;
};

// The whole application; returns the process's exit status.
int run(int argc, char** argv, Steps steps);

// Waits while `busy` is set, up to two seconds after `stop` was set.
void stop_installation(std::atomic<bool>& busy, std::atomic<bool>& stop);

}  // namespace pelko_desktop::shell
