#pragma once

// The RDP branch of a session: missing sign-in values asked first (unless
// the offer is TLS alone), the device connected within 8 s, the RDP opening
// within 16 s of that, then the running loop.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "handshake/opening.hpp"
#include "handshake/rdp.hpp"
#include "session/ended.hpp"
#include "session/hub.hpp"
#include "session/settings.hpp"

namespace gateway::session::rdp {

asio::awaitable<Ended> serve(Hub& hub, std::unique_ptr<handshake::Opening> opening,
                             handshake::Rdp rdp, Settings settings);

}  // namespace gateway::session::rdp
