#pragma once

// The hub's side of the gateway connection before the relay: the TCP
// connection to the configured address, the client handshake driven over
// it, and the instruction that tells a browser its device's RDP
// certificate changed.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/sessions/tunnel/opening.hpp"
#include "guac_protocol/handshake.hpp"

namespace hub::fleet::sessions::tunnel::gateway {

namespace asio = boost::asio;
using opening::NotOpened;
using opening::Socket;

// The most bytes one read of the gateway takes: the largest instruction.
inline constexpr std::size_t kReadBytes = 8192;

struct Handshaken {
    Socket socket;
    guac_protocol::Decoder decoder;
    std::string connection_id;
    std::vector<guac_protocol::Instruction> rest;
};

// `address` (host:port) resolved by the system resolver, each address tried
// in turn, with no-delay set; GatewayUnreachable otherwise. The caller
// bounds it.
asio::awaitable<std::expected<Socket, NotOpened>> connect(std::string address);

// Writes each instruction whole, in order; its text is overwritten with
// zeros once written, whatever the write gave (`connect` carries the
// password), and so are the instructions. GatewayClosed when a write fails.
asio::awaitable<std::expected<void, NotOpened>> send(Socket& socket,
                                                     std::vector<guac_protocol::Instruction> list);

// The whole handshake, after the gateway's secret when there is one; the
// caller bounds it with `hand_over`.
asio::awaitable<std::expected<Handshaken, NotOpened>> handshake(
    Socket socket, std::shared_ptr<const credentials::secret::Secret> secret, std::string selector,
    guac_protocol::ConnectParams params);

// `error` "Certificate changed" "771".
guac_protocol::Instruction certificate_changed();

}  // namespace hub::fleet::sessions::tunnel::gateway
