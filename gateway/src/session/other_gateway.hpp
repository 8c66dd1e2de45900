#pragma once

// Handing a whole session to the other gateway and relaying it from then on.

#include <boost/asio/awaitable.hpp>

#include "guac_protocol/instruction.hpp"
#include "session/ended.hpp"
#include "session/hub.hpp"
#include "session/settings.hpp"

namespace gateway::session {

inline constexpr std::size_t relay_read_bytes = 65536;

asio::awaitable<Ended> other_gateway(Hub& hub, guac_protocol::Instruction select,
                                     Settings settings);

}  // namespace gateway::session
