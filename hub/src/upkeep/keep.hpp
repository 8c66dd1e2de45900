#pragma once

// The daily retention job: the operator's periods read, then each area keeps
// its stored data within them, the checks area first, then the event logs,
// then the metrics samples and aggregates, then the notification outbox and
// delivery log.
// A failed area does not stop the later ones; the job reports the fault
// word of the first that failed.

#include <boost/asio/awaitable.hpp>

#include "clock.hpp"
#include "fleet/events/upkeep.hpp"
#include "pg/pool.hpp"

namespace hub::upkeep {

boost::asio::awaitable<fleet::events::upkeep::Outcome> keep(pg::Pool pool, clock::Instant now);

}  // namespace hub::upkeep
