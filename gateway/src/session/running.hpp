#pragma once

// The running phase of a VNC session: hub instructions, device bytes and the
// moment a held-back frame may go, joined in one loop that owns the picture.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "session/ended.hpp"
#include "session/hub.hpp"
#include "session/picture.hpp"
#include "session/settings.hpp"

namespace gateway::session::running {

inline constexpr std::size_t device_queue_capacity = 4;
inline constexpr std::size_t device_read_bytes = 65536;

asio::awaitable<Ended> run(Hub& hub, tcp::socket device, std::uint16_t width, std::uint16_t height,
                           View view, Settings settings);

}  // namespace gateway::session::running
