#pragma once

// One GraphQL WebSocket connection in the graphql-transport-ws protocol:
// the upgrade with its limits, the ten-second window to sign in (during
// which a newer connection may take its slot when every slot is held), the
// watch that ends a connection when its token expires or is revoked, the
// limits on live operations and the fixed close codes. The engine's
// protocol session carries the messages; this decides when and how the
// connection ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "fleet/access/connection/closing.hpp"
#include "fleet/access/connection/sign_in.hpp"
#include "graphql/schema.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access::connection {

inline constexpr std::size_t max_message_bytes = 65536;
inline constexpr std::size_t write_buffer_bytes = 131072;
inline constexpr std::size_t max_pending_output = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds write_limit{10};
inline constexpr std::chrono::seconds close_limit{10};
// A connection whose slot a newer one took holds no slot while it closes:
// its close frame is written within this long, and its socket closed
// without waiting for the client's answer, so that a crowd that never
// answers keeps no socket open past the slots.
inline constexpr std::chrono::seconds displaced_close_limit{1};
inline constexpr std::chrono::seconds handshake_limit{10};
inline constexpr std::string_view subprotocol = "graphql-transport-ws";

// Whether a token still exists (it is deleted by a sign-out or revocation).
using TokenExists =
    std::function<asio::awaitable<std::expected<bool, AccessError>>(const pg::Uuid& token)>;

// What the route hands over for one upgrade.
struct SocketAccess {
    std::optional<sign_in::CookieToken> cookie;
    std::chrono::steady_clock::duration recheck = std::chrono::seconds(15);
    std::chrono::steady_clock::duration init_window = std::chrono::seconds(10);
    std::optional<pg::Pool> pool;
    std::function<Time()> now;
    std::optional<boost::asio::ip::address> client_addr;
    // Seams of the identity work: resolving a token, and the re-check.
    sign_in::Identify identify;
    TokenExists token_exists;
    // Applies what the init payload declares (an acting agent) to the data
    // of an admitted connection.
    std::function<void(graphql::Data& data, const boost::json::value& payload)> declare;

    // The same record with the browser cookie of a same-origin upgrade.
    SocketAccess with_upgrade(const http::RequestHead& headers,
                              const origin::PublicOrigin& origin) &&;
};

// The re-check against the database's token table.
TokenExists tokens_in(pg::Pool pool);

// Answers an upgrade request: 400 when the client does not offer the
// subprotocol; otherwise takes the stream over and runs the connection in a
// task of its own.
asio::awaitable<http::Response> accept_socket(http::Request& request, graphql::Schema schema,
                                              SocketAccess access);

// Completes when an admitted connection must end (Forbidden or Unchecked).
asio::awaitable<Closing> lapse(SocketAccess access, Time expires, pg::Uuid token);

}  // namespace hub::fleet::access::connection
