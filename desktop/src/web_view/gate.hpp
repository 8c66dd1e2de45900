#pragma once

// The tabs' gate: the only proxy of every device's web context, a SOCKS5
// listener on loopback with a random credential per device. A TLS
// connection is judged before any of the web engine's bytes reach the
// device: the gate makes its own handshake with the site, asks the tabs'
// pins, and refuses, or lets the engine's handshake through (allowing the
// presented leaf on the device's context first when a pin accepts it).
// Plain connections pass as they are.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "web_view/trust.hpp"

namespace pelko_desktop::web_view::gate {

enum class Verdict { Refuse, Standard, Accept };

struct Hooks {
    // The device's tabs' answer to what a site presented; notices are the
    // hook's to send.
    std::function<Verdict(const std::string& device, const std::string& host, std::uint16_t port,
                          const Fingerprint& leaf, const std::function<bool()>& trusted)>
        decide;
    // Allows the leaf (DER) for the host on the device's context; false when
    // that failed.
    std::function<bool(const std::string& device, const std::string& host, const std::string& der)>
        allow;
};

// Starts listening on 127.0.0.1; false when it cannot.
bool start(Hooks hooks);
bool listening();

// The proxy address with a new credential for the device's context.
std::optional<std::string> proxy_for(const std::string& device);

// Ends every tunnel of the device to the origin, so that a kept-alive
// connection cannot skip a new tab's or a new pin's judgement.
void close_tunnels(const std::string& device, const PinnedOrigin& origin);

// For tests: the listener's port, and whether a credential is known.
std::uint16_t port();

}  // namespace pelko_desktop::web_view::gate
