// The command-line mode: exec of the carried pelko under the name "pelko".

#include "command_line/dispatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pelko_desktop::command_line::dispatch {
namespace {

// Turns the running desktop process into the pelko program lying beside its executable when the
// first argument asks for it. run_if_asked finds that program through /proc/self/exe, builds its
// argument list, enters the folder that typed_in accepts from OWD and calls execv, which returns
// only on failure. Failures end in fail, which leaves through _Exit, so no exit handlers or static
// destructors run.
[[noreturn]] void fail(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(127);
}

}  // namespace

std::optional<std::filesystem::path> typed_in(std::optional<std::string_view> owd) {
    if (!owd || !owd->starts_with('/')) {
        return std::nullopt;
    }
    return std::filesystem::path(std::string(*owd));
}

void run_if_asked(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], flag.data()) != 0) {
        return;
    }
    constexpr std::string_view missing =
        "pelko: this copy of Pelko carries no command line program.\n";
    // The path the system reports for the running executable, unchanged.
    std::string executable(4096, '\0');
    // readlink adds no terminating zero and cuts a long path silently, so a result filling all
    // 4096 bytes is refused as possibly cut.
    const ssize_t n = ::readlink("/proc/self/exe", executable.data(), executable.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= executable.size()) {
        fail(std::string(missing));
    }
    executable.resize(static_cast<std::size_t>(n));
    const auto slash = executable.rfind('/');
    if (slash == std::string::npos) {
        fail(std::string(missing));
    }
    const std::string program = executable.substr(0, slash + 1) + "pelko";
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(std::string(missing));
    }

    std::vector<char*> arguments;
    char name[] = "pelko";
    arguments.push_back(name);
    // Starting at 2 drops the flag: `--pelko-cli a b` gives the program the arguments pelko, a, b.
    for (int i = 2; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);

    const char* owd = std::getenv("OWD");
    int error = 0;
    if (auto folder =
            typed_in(owd != nullptr ? std::optional<std::string_view>(owd) : std::nullopt)) {
        if (::chdir(folder->c_str()) != 0) {
            error = errno;
        }
    }
    // After a failed chdir nothing is started, so the program never runs in a folder other than
    // the requested one.
    if (error == 0) {
        ::execv(program.c_str(), arguments.data());
        error = errno;
    }
    fail(std::string("pelko: the command line program did not start: ") + std::strerror(error) +
         "\n");
}

}  // namespace pelko_desktop::command_line::dispatch
