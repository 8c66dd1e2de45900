#pragma once

// The two ways every relay talks to its browser: one bounded send, raced
// against the session's end signal, and the bounded closing of the
// WebSocket with the close code of the end reason.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "fleet/sessions/live.hpp"
#include "fleet/sessions/upgrade/client.hpp"
#include "fleet/sessions/upgrade/close.hpp"

namespace hub::fleet::sessions::upgrade::writes {

// Everything of a close: the last message, the close frame, the end of
// the connection.
inline constexpr std::chrono::seconds kCloseLimit{2};

struct Message {
    bool binary = false;
    std::string bytes;
};

// Sends one message within `limit`, racing `signal` (the session's end
// signal): nothing once it is sent; else the operator's end when the
// connection broke, a timeout when the browser did not take it in time,
// or the signalled end. A send given up on stays in flight until `close`
// cuts it off; nothing else may be sent after it.
asio::awaitable<std::optional<End>> send(Client& client, Message message,
                                         std::chrono::steady_clock::duration limit,
                                         asio::awaitable<live::EndCause> signal);

// Within kCloseLimit from its start, errors ignored: waits for the message
// in flight, sends `last` when given, then a close frame with the reason's
// code and an empty reason text; then the connection is closed.
asio::awaitable<void> close(Client client, std::optional<std::string> last, EndReason reason);

}  // namespace hub::fleet::sessions::upgrade::writes
