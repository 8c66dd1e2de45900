#pragma once

// The SNMP v2c message: version 1, the community, one PDU.

#include <cstdint>
#include <optional>
#include <span>

#include "fleet/checks/probe/snmp/ber.hpp"
#include "fleet/checks/probe/snmp/pdu.hpp"
#include "fleet/checks/probe/snmp/reply.hpp"

namespace hub::fleet::checks::probe::snmp::community {

// The GetRequest for `arcs` under the community; nothing when the arcs
// cannot be encoded.
std::optional<ber::Buffer> request(ber::Bytes community, std::span<const std::uint32_t> arcs,
                                   std::int32_t request_id);

// The Response to `request_id`. The community that comes back is not
// compared: the request id ties the reply to the request.
Reply<pdu::Pdu> response(ber::Bytes datagram, std::int64_t request_id);

}  // namespace hub::fleet::checks::probe::snmp::community
