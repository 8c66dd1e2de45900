#pragma once

// Waiting, with a deadline, until a server started in a test host has
// opened its port.

#include <chrono>
#include <cstdint>

#include "testing/netns.hpp"

namespace pelko::testing {

enum class Transport { Tcp, Udp };

// True once a socket in `host` listens on (TCP) or is bound to (UDP) `port`;
// false when `limit` passed first.
bool wait_for_listener(const NetnsHost& host, std::uint16_t port,
                       Transport transport = Transport::Tcp,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pelko::testing
