// pelko-link: the link agent's program.

#include <cstdio>
#include <string>
#include <vector>

#include "run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("pelko-link %s\n", PELKO_VERSION);
        return 0;
    }
    return pelko::link::program::run(args, pelko::link::program::Streams{});
}
