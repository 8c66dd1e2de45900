// pelko-local-hub: installs, supervises and reports the hub on this
// computer.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "user_folders.hpp"

namespace local_hub = pelko::local_hub;
namespace user_folders = pelko::user_folders;

// Turns the command line into one call of execute, and its outcome into an exit status with the
// cause on standard error. Version and help are answered first, then the words are parsed, and
// root is refused before any folder is worked out. Words that cannot be parsed end with 2, root or
// missing user folders with 1, and later failures with the status they carry.
int main(int argc, char** argv) {
    const auto complain = [](const std::string& cause, int status) {
        std::fprintf(stderr, "pelko-local-hub: %s\n", cause.c_str());
        return status;
    };
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("pelko-local-hub %s\n", PELKO_VERSION);
        return 0;
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Help needs no hub folder, and root may read it too.
    if (const auto help = local_hub::help_asked(words)) {
        std::fwrite(help->data(), 1, help->size(), stdout);
        return 0;
    }
    const auto command = local_hub::parse(words);
    if (!command) {
        // The word it could not read first, on a line of its own.
        if (const auto wrong = local_hub::what_is_wrong(words); !wrong.empty()) {
            std::fprintf(stderr, "pelko-local-hub: %s\n", wrong.c_str());
        }
        return complain(std::string(local_hub::usage_text), 2);
    }
    if (::geteuid() == 0) {
        return complain(
            "the hub runs as its user, not as root: log in as the user the hub is for and run "
            "pelko-local-hub as them",
            1);
    }
    const auto folders = user_folders::of_this_user(user_folders::process_environment());
    if (!folders) {
        return complain(std::string(user_folders::display(folders.error())), 1);
    }
    // A root named in the command wins; otherwise the hub lies in "hub" under the user's
    // application data.
    const auto root =
        command->root ? *command->root : user_folders::application_data(*folders) / "hub";
    auto folder = local_hub::hub_folder(root, command->socket_folder);
    if (!folder) {
        return complain(folder.error().cause, folder.error().status);
    }
    // Whether a socket folder was given is passed on separately, since hub_folder has by now
    // filled in the default and the folder alone no longer tells.
    local_hub::Context context{*folder, command->socket_folder.has_value(),
                               folders->config / "systemd" / "user" / "pelko-local-hub.service"};
    auto done = local_hub::execute(*command, context);
    if (!done) {
        return complain(done.error().cause, done.error().status);
    }
    return 0;
}
