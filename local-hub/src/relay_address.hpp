#pragma once

// Where a named relay is: whether it is an address of this computer, the
// address a relay of the launcher's own listens on for it, and whether a
// program already answers there.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::local_hub {

// The port a relay named without one has: the link agent's default.
inline constexpr int relay_default_port = 443;
// How long a named relay on this computer has to answer before the
// launcher takes it for free and serves it itself.
inline constexpr auto relay_probe_limit = std::chrono::milliseconds(500);

// Whether a relay, host[:port], names this computer: a loopback host, or an
// address one of its interfaces holds now. Names other than localhost are
// not looked up.
bool on_this_computer(std::string_view relay);

// The relay as host:port, the link's default port added where it has none.
std::string with_port(std::string_view relay);

// Whether a program accepts TCP connections at host:port (a literal
// address) within the limit.
bool answers(std::string_view host_port, std::chrono::milliseconds limit);

// Why this user cannot listen on host:port (a literal address), as the
// system says it ("Permission denied"); nothing when it can, or when the
// text names no such address. The socket is closed at once.
std::optional<std::string> listen_failure(std::string_view host_port);

// The relay's host as a relay names it with a port: an IPv6 address in
// brackets.
std::string host_of(std::string_view relay);

}  // namespace pelko::local_hub
