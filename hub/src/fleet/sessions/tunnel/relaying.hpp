#pragma once

// The tunnel relay: the browser's WebSocket on one side, the gateway's TCP
// connection on the other. Every instruction from either side is decoded,
// judged by the filter and re-encoded, one per WebSocket message towards
// the browser; the hub adds the tunnel's id, a `nop` after 5 s of gateway
// silence and the filter's answers. One write at a time: while it is
// pending neither side is read.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "fleet/sessions/tunnel/tunnel.hpp"
#include "guac_protocol/instruction.hpp"

namespace hub::fleet::sessions::tunnel::relaying {

// The gateway's farewell.
inline constexpr std::string_view kDisconnect = "10.disconnect;";
// Leaving the gateway: the farewell and the end of the writing half.
inline constexpr std::chrono::seconds kLeaveLimit{2};

// The tunnel's connected step: the relay, or the changed certificate told
// to the browser; leaves both sides and gives the session's End.
asio::awaitable<End> connected(std::shared_ptr<const Route> settings, opening::Opening opening,
                               upgrade::Handed handed, live::Tunnel& tunnel);

namespace writes {

// One instruction, safe for the browser's text model, as one text message
// through the frame's bounded send.
asio::awaitable<std::optional<End>> send_text(upgrade::Client& client,
                                              guac_protocol::Instruction instruction,
                                              Duration limit, live::Tunnel& tunnel);

// Writes "10.disconnect;" and shuts the writing half, within kLeaveLimit,
// errors ignored; then the connection is closed.
asio::awaitable<void> leave_gateway(std::shared_ptr<opening::Socket> gateway);

}  // namespace writes

}  // namespace hub::fleet::sessions::tunnel::relaying
