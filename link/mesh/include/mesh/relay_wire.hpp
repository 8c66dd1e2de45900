#pragma once

// The frames a relay and its clients exchange inside their XX transport:
// a type byte, then for the frames that name a node its 32-byte key, then
// the rest. A client sends `Send` (to a key); the relay delivers `Receive`
// (from the sender's proven key), answers `Gone` for a key it does not
// carry, tells each client once the address it sees (`Seen`), and both sides
// answer `Ping` with `Pong`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/keys.hpp"
#include "mesh/noise.hpp"

namespace pelko::link::mesh {

enum class RelayFrameType : std::uint8_t {
    Send = 1,
    Receive = 2,
    Seen = 3,
    Ping = 4,
    Pong = 5,
    Gone = 6,
};

// The prologue of every relay handshake.
inline constexpr std::string_view relay_prologue = "pelko-relay 1";
std::vector<std::uint8_t> relay_prologue_bytes();

inline constexpr std::size_t relay_header_size = 1 + key_size;
// The most one relayed message can carry.
inline constexpr std::size_t relay_max_payload = max_plaintext - relay_header_size;
inline constexpr std::size_t ping_size = 8;
// An address text: an IPv6 address in brackets and a port at most.
inline constexpr std::size_t seen_max_size = 64;

struct RelayFrame {
    RelayFrameType type = RelayFrameType::Ping;
    PublicKey key;                       // Send, Receive, Gone
    std::span<const std::uint8_t> body;  // payload, address text or ping data
};

// One frame of a record's text, or nothing when it is not a well-formed one.
std::optional<RelayFrame> parse_relay_frame(std::span<const std::uint8_t> text);

// The text of one frame; `body` must fit its type.
std::vector<std::uint8_t> relay_frame(RelayFrameType type, const PublicKey& key,
                                      std::span<const std::uint8_t> body);
std::vector<std::uint8_t> relay_frame(RelayFrameType type, std::span<const std::uint8_t> body);

}  // namespace pelko::link::mesh
