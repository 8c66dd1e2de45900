#pragma once

// A domain's registration judged against its warning days.

#include <cstdint>
#include <optional>

#include "clock.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/probe/rdap/reply.hpp"

namespace hub::fleet::checks::probe::rdap::expiry {

// No date: undecided; at or before now: expired; fewer whole days left
// than the warning days: a pass with a warning; else a plain pass. Every
// judged date goes on the result.
outcome::ProbeResult judge(std::optional<reply::Stamp> expires, std::uint32_t warn_days,
                           clock::Instant now);

}  // namespace hub::fleet::checks::probe::rdap::expiry
