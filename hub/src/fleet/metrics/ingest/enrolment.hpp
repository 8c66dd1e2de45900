#pragma once

// First contact: an agent trades the one-time code the operator made for its
// token, which switches the device's metrics to the agent; and the operator's
// side, making a code and revoking a token.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <variant>

#include "agent_core/wire/secrets.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/ingest/state.hpp"
#include "http/router.hpp"
#include "pg/session.hpp"

namespace hub::fleet::metrics::ingest::enrolment {

// How long a code is accepted.
inline constexpr std::chrono::seconds kCodeLifetime{900};

boost::asio::awaitable<http::Response> serve_enrol(AgentState state, http::Request& request);

struct Enrolled {
    DeviceId device;
    std::string name;
};
struct Refused {};
using Outcome = std::variant<Enrolled, Refused>;

// In one transaction: the code's device locked, the code spent, the device's
// metrics switched to the agent, its token stored and the event recorded. A
// device name outside the contract spends the code alone; any error rolls
// everything back and leaves the code open.
boost::asio::awaitable<std::expected<Outcome, Error>> redeem_and_enrol(
    pg::Pool pool, events::Bus bus, agent_core::wire::Digest code, agent_core::wire::Digest token,
    Instant now);

// The answer of `enrolAgent`: the code in clear, only here.
struct AgentEnrolment {
    agent_core::wire::SecretText code;
    Instant expires_at;
};

// Inside the caller's transaction: locks the device (NoDevice without it)
// and replaces its open codes with this one.
boost::asio::awaitable<std::expected<AgentEnrolment, Error>> make_code(
    pg::Transaction& tx, DeviceId device, agent_core::wire::EnrolmentCode code, Instant now);

// Inside the caller's transaction: locks the device (NoDevice without it),
// deletes its token row and every code; whether a token row went.
boost::asio::awaitable<std::expected<bool, Error>> revoke(pg::Transaction& tx, DeviceId device);

}  // namespace hub::fleet::metrics::ingest::enrolment
