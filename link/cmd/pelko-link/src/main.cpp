// pelko-link: the link agent's program.

#include <string>
#include <vector>

#include "run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return pelko::link::program::run(args, pelko::link::program::Streams{});
}
