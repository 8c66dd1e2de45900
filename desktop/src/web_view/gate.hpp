#pragma once

// The tabs' gate: the only proxy of every device's web context, a SOCKS5
// listener on loopback with a random credential per device. A TLS
// connection to an origin a tab of the device holds is the gate's own: it
// makes the one connection to the site, asks the tabs' pins about what
// that connection presented, and refuses, or serves the engine itself
// under a certificate of its own that only the device's context accepts,
// relaying between the two sessions; nothing of the engine's reaches the
// site before that answer. Plain connections, and TLS ones to origins no
// tab holds, pass as they are, for the engine's own checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "web_view/trust.hpp"

namespace pelko_desktop::web_view::gate {

// Standard leaves it to the system's trust, as read on the gate's own
// connection to the site.
enum class Verdict { Refuse, Standard, Accept };

struct Hooks {
    // Whether a tab of the device holds the origin, so that its TLS
    // connections are the gate's to judge.
    std::function<bool(const std::string& device, const std::string& host, std::uint16_t port)>
        judges;
    // The device's tabs' answer to what a site presented; notices are the
    // hook's to send.
    std::function<Verdict(const std::string& device, const std::string& host, std::uint16_t port,
                          const Fingerprint& leaf, const std::function<bool()>& trusted)>
        decide;
    // Allows the gate's certificate for the device (DER) for the host on the
    // device's context; false when that failed. Asked once per device and
    // host.
    std::function<bool(const std::string& device, const std::string& host, const std::string& der)>
        allow;
};

// Starts listening on 127.0.0.1; false when it cannot.
bool start(Hooks hooks);
bool listening();

// The proxy address with a new credential for the device's context.
std::optional<std::string> proxy_for(const std::string& device);

// The gate's certificate (DER) for the device's context, made on first
// ask; nothing when it cannot be made.
std::optional<std::string> certificate_for(const std::string& device);

// Ends every tunnel of the device to the origin, so that a kept-alive
// connection cannot skip a new tab's or a new pin's judgement.
void close_tunnels(const std::string& device, const PinnedOrigin& origin);

// For tests: the listener's port, and whether a credential is known.
std::uint16_t port();

}  // namespace pelko_desktop::web_view::gate
