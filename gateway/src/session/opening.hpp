#pragma once

// The opening of a session: reading the handshake, refusing with one
// `error`, prompting for missing sign-in values, and the VNC sign-in.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "guac_protocol/instruction.hpp"
#include "handshake/opening.hpp"
#include "handshake/prompt.hpp"
#include "session/ended.hpp"
#include "session/hub.hpp"
#include "session/settings.hpp"

namespace gateway::session::opening {

struct Pass {
    guac_protocol::Instruction select;  // as received, to forward
};

using HandshakeOutcome = std::variant<std::unique_ptr<handshake::Opening>, Pass, Ended>;

inline constexpr std::size_t max_handshake_instructions = 32;

// A `connect` to an address the gateway may not reach is refused (768)
// before `ready`.
asio::awaitable<HandshakeOutcome> handshake(Hub& hub, std::string connection_id,
                                            std::vector<std::string> pass, bool loopback_devices);

// Sends `error` with the status (a failed send is ignored) and gives `reason`.
asio::awaitable<Ended> refuse(Hub& hub, std::uint16_t status, Ended reason);

// Asks for the wanted kinds whose place is empty; none when all are present.
asio::awaitable<std::optional<Ended>> ask_for_missing(Hub& hub,
                                                      std::vector<handshake::Credential> wanted,
                                                      std::optional<Secret>* username,
                                                      std::optional<Secret>* password,
                                                      Settings settings);

struct SignedIn {
    tcp::socket stream;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

asio::awaitable<std::variant<SignedIn, Ended>> sign_in(Hub& hub,
                                                       std::unique_ptr<handshake::Opening> opening,
                                                       Settings settings);

// A TCP connection within `limit`; none on failure or time-out.
asio::awaitable<std::optional<tcp::socket>> connect_within(tcp::endpoint to, Duration limit);

}  // namespace gateway::session::opening
