#pragma once

// The SNMPv3 message under the user-based security model: the plain
// engine discovery, the authenticated and encrypted GET, and the readers of
// the agent's report and reply.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fleet/checks/probe/snmp/ber.hpp"
#include "fleet/checks/probe/snmp/pdu.hpp"
#include "fleet/checks/probe/snmp/reply.hpp"
#include "fleet/checks/probe/snmp/usm.hpp"

namespace hub::fleet::checks::probe::snmp::message {

// What the probe sends as msgMaxSize, and the largest datagram it handles.
inline constexpr std::int64_t max_size = 65507;

// The agent's authoritative engine as its discovery report gives it.
struct Engine {
    std::vector<std::uint8_t> id;  // 5 to 32 bytes
    std::uint32_t boots = 0;       // 0 to 2147483647
    std::uint32_t time = 0;        // 0 to 2147483647
};

// A message as read: views into the datagram.
struct Parsed {
    std::int64_t msg_id = 0;
    std::uint8_t flags = 0;
    ber::Bytes engine_id;
    std::int64_t boots = 0;
    std::int64_t time = 0;
    ber::Bytes user;
    ber::Tlv auth;  // msgAuthenticationParameters, with its offset
    ber::Bytes privacy;
    ber::Tlv data;  // msgData, any identifier
};

ber::Buffer message(std::int32_t msg_id, std::uint8_t flags, ber::Bytes security, ber::Bytes data);
// The OCTET STRING that wraps the security parameters' SEQUENCE.
ber::Buffer security(ber::Bytes engine_id, std::uint32_t boots, std::uint32_t time, ber::Bytes user,
                     ber::Bytes auth, ber::Bytes privacy);
// A scopedPDU with an empty context name.
ber::Buffer scoped(ber::Bytes context_engine, ber::Bytes pdu);

// The plain request that makes the agent name its engine.
ber::Buffer discovery(std::int32_t msg_id, std::int32_t request_id);

// The GET for `arcs`, encrypted with the salt and signed; nothing when the
// arcs cannot be encoded or the signed message cannot be read back.
std::optional<ber::Buffer> get(const usm::Keys& keys, const Engine& engine, ber::Bytes user,
                               std::span<const std::uint32_t> arcs, std::int32_t msg_id,
                               std::int32_t request_id, const usm::Salt& salt);

std::optional<Parsed> parse(ber::Bytes datagram);

// The discovery report for `msg_id`.
Reply<Engine> engine(ber::Bytes datagram, std::int64_t msg_id);

// The reply to the GET sent as `msg_id` with `request_id`.
Reply<pdu::Pdu> response(ber::Bytes datagram, const usm::Keys& keys, const Engine& engine,
                         ber::Bytes user, std::int64_t msg_id, std::int64_t request_id);

// "the agent refused the request: ..." for a report, named by the usmStats
// counter of its first binding.
outcome::Failure report(const pdu::Pdu& report);

// The PDU inside a plaintext scopedPDU (the reader is on it; bytes after its
// SEQUENCE are ignored).
std::optional<pdu::Pdu> read_scoped(ber::Reader reader);
// The PDU inside msgData: decrypted first when the privacy flag is set.
std::optional<pdu::Pdu> scoped_pdu(const Parsed& message, const usm::Keys& keys);

}  // namespace hub::fleet::checks::probe::snmp::message
