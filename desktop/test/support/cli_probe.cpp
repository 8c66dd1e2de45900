// A stand-in for the desktop executable in the command-line mode tests: the
// mode check first, then one word that says the desktop would have started.

#include <cstdio>

#include "command_line/dispatch.hpp"

int main(int argc, char** argv) {
    pelko_desktop::command_line::dispatch::run_if_asked(argc, argv);
    std::puts("desktop");
    return 0;
}
