#pragma once

// The service itself (`run`): starts the database server, the migrations,
// the gateway, the hub and the link in this order, waits for each to be
// ready, keeps them up and records the state in state.json.

#include <string>

#include "failure.hpp"
#include "hub_folder.hpp"

namespace pelko::local_hub {

// Serves until SIGTERM or SIGINT; fails only when it cannot begin (another
// supervisor runs, the hub is not installed).
Result<void> run_service(const HubFolder& folder);

// The installed launcher as this user types it, for the commands the hub
// and the launcher suggest: its absolute path, and the hub folder where it
// is not the default one.
std::string launcher_command(const HubFolder& folder);

}  // namespace pelko::local_hub
