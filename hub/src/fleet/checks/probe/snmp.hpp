#pragma once

// One SNMP attempt from start to end: the object identifier and the
// secrets checked against the version, the agent's address found under the
// policy, one v2c exchange or the SNMPv3 discovery and authenticated GET,
// and the reply judged against the check.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fleet/checks/config/snmp.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/probe/snmp/link.hpp"
#include "fleet/checks/probe/snmp/message.hpp"
#include "fleet/checks/probe/snmp/pdu.hpp"
#include "fleet/checks/probe/snmp/usm.hpp"

namespace hub::fleet::checks::probe::snmp {

using config::snmp::SnmpConfig;
using config::snmp::SnmpSecrets;

// The random material of one attempt: v2c sends ids[3] as its request id;
// SNMPv3 discovery ids[0] as msgID and ids[1] as request id, the GET ids[2]
// and ids[3], with the salt. Each id is 0 to 2^31 - 1.
struct Draw {
    std::array<std::int32_t, 4> ids{};
    usm::Salt salt{};
};

// Never fails: every outcome is a result. The caller holds it to the
// check's time limit.
boost::asio::awaitable<outcome::ProbeResult> observe(std::string host, SnmpConfig config,
                                                     SnmpSecrets secrets, ProbeEnv env, Draw draw);

// The v2c path: one GetRequest under the community.
boost::asio::awaitable<std::expected<Exchanged<pdu::Pdu>, outcome::Failure>> get(
    Link& link, ber::Bytes community, ber::Arcs arcs, std::int32_t request_id);

// The SNMPv3 path: discovery, keys, then the signed and encrypted GET; only
// the GET's exchange is timed.
boost::asio::awaitable<std::expected<Exchanged<pdu::Pdu>, outcome::Failure>> v3(
    Link& link, const SnmpSecrets& secrets, std::string user, ber::Arcs arcs, Draw draw);

// Both keys, derived on the blocking pool.
boost::asio::awaitable<std::optional<usm::Keys>> localised(const SnmpSecrets& secrets,
                                                           std::vector<std::uint8_t> engine_id);

}  // namespace hub::fleet::checks::probe::snmp
