#pragma once

// Storing one check result, scheduled or pushed, inside the caller's
// transaction: the check row locked, the result evaluated against what it
// holds, then under a guard (not paused, no newer beat) the new state, the
// heartbeat and its minute, hour and day counts. Nothing is published here;
// the caller publishes the beat after its commit.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fleet/checks/error.hpp"
#include "fleet/checks/evaluation.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/notifications/decision.hpp"
#include "pg/session.hpp"

namespace hub::fleet::checks::store::attempts {

namespace asio = boost::asio;
using evaluation::Instant;
using hub::status::Status;
using probe::outcome::ProbeResult;

struct Observed {
    ProbeResult result;
    devices::Device device;
    std::optional<std::string> domain;  // the domain a domain expiry probe asked about
    Instant at;
    bool covered = false;  // maintenance covers the check
    CheckId check;
};

// One heartbeat as it is stored.
struct Beat {
    std::optional<std::string> message;
    std::optional<std::uint32_t> response_time_ms;
    std::uint32_t failures = 0;
    Instant next_due;
    Status check_status = Status::Unknown;
    Instant at;
    std::optional<Instant> cert_not_after;
    std::optional<Instant> domain_not_after;
    std::optional<probe::outcome::IpAddr> address;
    Status status = Status::Unknown;  // the heartbeat's own

    // The response time is kept only for a passing result stored as up or
    // degraded.
    static Beat of(const ProbeResult& result, const evaluation::Evaluation& e, Instant at);

    friend bool operator==(const Beat&, const Beat&) = default;
};

// The beat when it was stored; none when the check is paused or a beat at
// the same or a later instant is already there.
asio::awaitable<std::expected<std::optional<Beat>, Error>> record_attempt(pg::Executor tx,
                                                                          Observed observed);

// Queues the notifications of a stored beat in a savepoint of `tx`; when
// queueing fails the savepoint is undone, a warning logged and the beat
// kept. An error only when the savepoint itself fails.
asio::awaitable<std::expected<void, Error>> notify(pg::Executor tx,
                                                   notifications::Observation observation);

}  // namespace hub::fleet::checks::store::attempts
