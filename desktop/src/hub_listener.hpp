#pragma once

// Who holds a loopback hub port: a process of this user ("own"), somebody
// else ("other") or nobody ("none"). The front end hands a loopback hub its
// token on "own" alone.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "states.hpp"

namespace pelko_desktop::hub_listener {

enum class Owner { Own, Other, None };
std::string_view word(Owner owner);

// The port of exactly "http://127.0.0.1:" and one to five digits, 1-65535.
std::optional<std::uint16_t> origin_port(std::string_view origin);

struct Listening {
    std::uint16_t port;
    bool ipv6;
    in6_addr address;  // an IPv4 address as ::ffff:a.b.c.d
};

// The listening TCP sockets of `uid` in the text of /proc/net/tcp or tcp6.
std::vector<Listening> listeners_of(std::string_view proc_text, bool ipv6, unsigned uid);

// Whether one listener serves 127.0.0.1 at `port`.
bool only_own(const Listening& listening, std::uint16_t port);

// Whether the device link leaves "own" to the listing for this port.
bool own_allowed(const DeviceLinkStatus& link, std::uint16_t port);

// Blocks: reads the listeners and probes the port.
Owner owner(std::uint16_t port, bool own_allowed);

}  // namespace pelko_desktop::hub_listener
