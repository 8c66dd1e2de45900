#pragma once

// The one rule that turns a check result into the check's next state: its
// status, its run of failures, the status its heartbeat is stored with and
// when it is next due. Pure: no clock, no database; maintenance is applied by
// the caller to the heartbeat afterwards.

#include <cstdint>
#include <status.hpp>

#include "fleet/checks/probe/outcome.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks::evaluation {

using hub::status::Status;
using Instant = pg::Timestamp;

struct Stored {
    std::uint32_t failures = 0;
    Status status = Status::Unknown;
};

struct Thresholds {
    std::uint32_t interval_seconds = 60;
    std::uint32_t retry_interval_seconds = 20;
    std::uint32_t degraded_threshold_ms = 1000;
    std::uint8_t retries = 3;
    bool invert = false;
};

struct Evaluation {
    std::uint32_t failures = 0;
    Instant next_due;
    Status status = Status::Unknown;
    Status beat = Status::Unknown;

    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

Evaluation evaluate(Stored stored, const probe::outcome::ProbeResult& result, const Thresholds& t,
                    Instant now);

}  // namespace hub::fleet::checks::evaluation
