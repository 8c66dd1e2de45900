#pragma once

// The fixed limits of one gateway session and where passed sessions go.
// The session process always uses `fixed`; only in-process tests shorten
// the limits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secret.hpp"

namespace gateway::session {

using Duration = std::chrono::steady_clock::duration;

struct Pacing {
    std::size_t limit = 2;  // frames unanswered at once
    Duration interval = std::chrono::milliseconds(33);
};

struct Settings {
    // The 32 bytes the hub must send before anything else. The session
    // process always sets them; only in-process tests go without.
    std::shared_ptr<const WipedBytes> secret;
    // Devices on the loopback are served too (the gateway's own tests).
    bool loopback_devices = false;
    std::vector<std::string> pass;
    std::optional<std::string> other_gateway;
    Duration handshake_limit = std::chrono::seconds(10);
    Duration connect_limit = std::chrono::seconds(8);
    Duration prompt_limit = std::chrono::seconds(120);
    Duration stall_limit = std::chrono::seconds(15);
    Pacing pacing;
};

}  // namespace gateway::session
