#pragma once

// The launcher's commands on a hub folder.

#include <filesystem>

#include "cli.hpp"
#include "failure.hpp"
#include "hub_folder.hpp"

namespace pelko::local_hub {

struct Context {
    HubFolder folder;
    bool socket_folder_given = false;
    std::filesystem::path unit_file;  // ~/.config/systemd/user/pelko-local-hub.service
};

// Runs the command; its output goes to standard output.
Result<void> execute(const Command& command, const Context& context);

}  // namespace pelko::local_hub
