#pragma once

// Who holds a loopback hub port: a process of this user ("own"), somebody
// else ("other") or nobody ("none"). The front end hands a loopback hub its
// token on "own" alone.

#include <cstdint>
#include <optional>
#include <string_view>

#include "outgoing/loopback_owner.hpp"
#include "states.hpp"

namespace pelko_desktop::hub_listener {

// The judgement of a loopback listener is the one the command line makes
// too, before it sends a token over plain HTTP.
using outgoing::loopback::listeners_of;
using outgoing::loopback::Listening;
using outgoing::loopback::only_own;
using outgoing::loopback::Owner;

std::string_view word(Owner owner);

// The port of exactly "http://127.0.0.1:" and one to five digits, 1-65535.
std::optional<std::uint16_t> origin_port(std::string_view origin);

// Whether the device link leaves "own" to the listing for this port.
bool own_allowed(const DeviceLinkStatus& link, std::uint16_t port);

// Blocks: reads the listeners and probes 127.0.0.1 at the port.
Owner owner(std::uint16_t port, bool own_allowed);

}  // namespace pelko_desktop::hub_listener
