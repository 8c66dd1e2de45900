#pragma once

// One session from the hub's first byte to its end: handshake under its time
// limit, the pass to the other gateway, the device's opening and the running
// loop. It gives the end reason and has no other way to fail.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "session/ended.hpp"
#include "session/settings.hpp"

namespace gateway::session {

boost::asio::awaitable<Ended> serve(boost::asio::ip::tcp::socket hub_connection,
                                    std::string connection_id, Settings settings);

}  // namespace gateway::session
