#pragma once

// Who presents an agent token: a permit for the lookups, the promotion of a
// renewed token on its first use, the device still there and taking its
// metrics from an agent, and then the device's own turn in exchange for the
// address's.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "agent_core/wire/secrets.hpp"
#include "fleet/metrics/ingest/state.hpp"

namespace hub::fleet::metrics::ingest::admission {

struct Admitted {
    std::string name;
    DeviceTurn turn;  // carries the device's id
};

// The address turn is given back before the device turn is asked for, on
// every way out; the permit is held only for the lookups.
boost::asio::awaitable<std::expected<Admitted, Stop>> admit(AgentState state,
                                                            agent_core::wire::Digest token,
                                                            AddressTurn address, Instant now);

}  // namespace hub::fleet::metrics::ingest::admission
