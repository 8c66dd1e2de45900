#pragma once

// The tabs' gate: the only proxy of every tab's network session, a SOCKS5
// listener on loopback with a random credential per session, so that each
// connection is known to be of one tab. A TLS connection to the origin its
// tab holds is the gate's own: it makes the one connection to the site,
// asks that tab's pin about what the connection presented, and refuses, or
// serves the engine itself under a certificate of its own that only the
// tab's session accepts, relaying between the two TLS sessions; nothing of
// the engine's reaches the site before that answer. Plain connections, and
// TLS ones to origins the tab does not hold, pass as they are, for the
// engine's own checks; but none goes to the tab's own host under another
// origin.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "web_view/trust.hpp"

namespace pelko_desktop::web_view::gate {

// Standard leaves it to the system's trust, as read on the gate's own
// connection to the site.
enum class Verdict { Refuse, Standard, Accept };

// What becomes of a connection: ended before a byte of it reaches the site,
// passed as it is, or (TLS to the origin the session's tab holds) judged.
enum class Route { Refuse, Pass, Judge };

struct Hooks {
    // Whether the session's tab may reach the host and port at all, with
    // TLS or without, and whether it holds the origin, so that the
    // connection is the gate's to judge; asked once for a connection.
    std::function<Route(const std::string& session, const std::string& host, std::uint16_t port,
                        bool tls)>
        route;
    // The session's tab's answer to what a site presented; notices are the
    // hook's to send.
    std::function<Verdict(const std::string& session, const std::string& host, std::uint16_t port,
                          const Fingerprint& leaf, const std::function<bool()>& trusted)>
        decide;
    // Allows the gate's certificate for the session (DER) for the host on
    // the session; false when that failed. Asked once per session and host.
    std::function<bool(const std::string& session, const std::string& host, const std::string& der)>
        allow;
};

// Starts listening on 127.0.0.1; false when it cannot.
bool start(Hooks hooks);
bool listening();

// The proxy address with a new credential for the network session.
std::optional<std::string> proxy_for(const std::string& session);

// The gate's certificate (DER) for the session, made on first ask; nothing
// when it cannot be made.
std::optional<std::string> certificate_for(const std::string& session);

// Ends every tunnel of the session to the origin, so that a kept-alive
// connection cannot skip a new pin's judgement.
void close_tunnels(const std::string& session, const PinnedOrigin& origin);

// The session is over: its credentials no longer open a connection, and
// every tunnel it has ends, wherever it is.
void end(const std::string& session);

// The program is ending: the gate stops listening, ends every connection
// and waits for each connection's thread to be gone (joined), up to a
// deadline; false when some thread was still there at it. The gate does
// not start again.
bool stop();

// For tests: the listener's port, and whether a credential is known.
std::uint16_t port();

}  // namespace pelko_desktop::web_view::gate
