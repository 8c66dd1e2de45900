#pragma once

// What the relay routes share before a session task runs: reading the
// upgrade request (a WebSocket upgrade offering the route's subprotocol),
// taking the connection's stream at once (the listener would drop an answer
// that came after its limit, while an opening after Wake-on-LAN may take
// longer), and the bare HTTP answers a session task writes on that stream
// itself.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <memory>
#include <string_view>

#include "http/exchange.hpp"
#include "http/router.hpp"
#include "http/stream.hpp"

namespace hub::fleet::sessions::upgrade {

namespace asio = boost::asio;

// A request a session task answers.
struct Upgrade {
    http::RequestHead head;
    // The connection, taken from the listener; none only when it could not
    // be taken.
    std::unique_ptr<http::AnyStream> stream;
    // A WebSocket upgrade request that offers the route's subprotocol.
    bool websocket = false;
};

// A WebSocket version 13 upgrade request with a key.
bool is_upgrade(const http::RequestHead& head);
// Whether any Sec-WebSocket-Protocol header lists `subprotocol` (names
// split at commas, spaces and tabs around them ignored, exact match).
bool offers(const http::RequestHead& head, std::string_view subprotocol);

// The request's head and stream, and whether it is an upgrade for the route.
Upgrade take(http::Request& request, std::string_view subprotocol);

// Answers `status` with an empty body on the taken stream and closes it,
// within writes::kCloseLimit; errors ignored.
asio::awaitable<void> refuse(std::shared_ptr<http::AnyStream> stream,
                             boost::beast::http::status status, unsigned version);

// Waits until the client of a taken stream leaves (or sends anything, which
// no client may before its answer) or the stream is cancelled: true when
// the client went.
asio::awaitable<bool> left(std::shared_ptr<http::AnyStream> stream);

}  // namespace hub::fleet::sessions::upgrade
