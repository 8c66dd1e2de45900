// pelko-desktop: the operator's desktop application.

#include <cstdio>
#include <string_view>

#include "shell.hpp"

int main(int argc, char** argv) {
    // Before the window system is touched: it answers without a display.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("pelko-desktop %s\n", PELKO_VERSION);
        return 0;
    }
    return pelko_desktop::shell::run(argc, argv, {});
}
