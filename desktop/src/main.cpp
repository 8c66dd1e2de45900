// pelko-desktop: the operator's desktop application.

#include "shell.hpp"

int main(int argc, char** argv) {
    return pelko_desktop::shell::run(argc, argv, {});
}
