#pragma once

// The service itself (`run`): starts the database server, the migrations,
// the gateway, the hub and the link in this order, waits for each to be
// ready, keeps them up and records the state in state.json.

#include "failure.hpp"
#include "hub_folder.hpp"

namespace pelko::local_hub {

// Serves until SIGTERM or SIGINT; fails only when it cannot begin (another
// supervisor runs, the hub is not installed).
Result<void> run_service(const HubFolder& folder);

}  // namespace pelko::local_hub
