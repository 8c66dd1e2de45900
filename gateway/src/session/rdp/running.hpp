#pragma once

// The running phase of an RDP session: hub instructions, the events of
// FreeRDP's thread, the frame deadline and a pending desktop size joined in
// one loop that owns the picture.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "rdp/device.hpp"
#include "session/ended.hpp"
#include "session/hub.hpp"
#include "session/picture.hpp"
#include "session/settings.hpp"

namespace gateway::session::rdp::running {

asio::awaitable<Ended> run(Hub& hub, gateway::rdp::device::Connection& device, std::uint16_t width,
                           std::uint16_t height, View view, bool display_update, Settings settings);

}  // namespace gateway::session::rdp::running
