#pragma once

// What `pelko --help` and each command's --help print: what the command
// does, what it reads and the options it takes.

#include <string>
#include <string_view>

namespace cli::help {

enum class Command {
    pelko,  // the usage of every command and the token they send
    mcp,
    permissions_show,
    permissions_reset,
    check_create,
    notify_deliveries,
};

// The usage lines of every command, which a command line pelko cannot read
// is answered with.
std::string_view usage();

// The help of one command, for standard output.
std::string of(Command command);

}  // namespace cli::help
