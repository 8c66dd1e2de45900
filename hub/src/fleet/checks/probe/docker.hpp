#pragma once

// The container probe's reader: one JSON object per line of `docker ps -a`,
// the configured container picked out by name in the hub, never passed to
// the device.

#include <string_view>

#include "fleet/checks/probe/listing.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/ssh/link/command.hpp"

namespace hub::fleet::checks::probe::docker {

// The one listing command of every container check: all containers, one
// JSON object per line.
inline const fleet::ssh::link::command::FixedCommand& command() {
    return fleet::ssh::link::command::kContainers;
}

outcome::ProbeResult read(const listing::Listing& listing, std::string_view container);

}  // namespace hub::fleet::checks::probe::docker
