#pragma once

// The container probe's reader: one JSON object per line of `docker ps -a`,
// the configured container picked out by name in the hub, never passed to
// the device.

#include <string_view>

#include "fleet/checks/probe/listing.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::docker {

outcome::ProbeResult read(const listing::Listing& listing, std::string_view container);

}  // namespace hub::fleet::checks::probe::docker
