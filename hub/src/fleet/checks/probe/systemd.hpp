#pragma once

// The service-unit probe's reader: the plain columns of `systemctl
// list-units --all`, the configured unit picked out by name in the hub,
// never passed to the device.

#include <string>
#include <string_view>

#include "fleet/checks/probe/listing.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/ssh/link/command.hpp"

namespace hub::fleet::checks::probe::systemd {

// The one listing command of every unit check: all loaded units as plain
// columns.
inline const fleet::ssh::link::command::FixedCommand& command() {
    return fleet::ssh::link::command::kServiceUnits;
}

// The configured name, with ".service" added unless it ends in a unit
// type's suffix.
std::string searched_name(std::string_view unit);

outcome::ProbeResult read(const listing::Listing& listing, std::string_view unit);

}  // namespace hub::fleet::checks::probe::systemd
