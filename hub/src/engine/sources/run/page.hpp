#pragma once

// One page's transaction: fenced by the run's generation, the intake's take,
// the new slice, the renewed lease and the run's counters, committed
// together or not at all.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <variant>

#include "engine/sources/acquisition/transport.hpp"
#include "engine/sources/run/ending.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::run::page {

// The intake's new slice, or how the run ends here.
using Written = std::variant<boost::json::value, SyncEnd>;

boost::asio::awaitable<Written> write(Scheduling scheduling, SharedIntake intake,
                                      std::int64_t generation, SyncRunId run,
                                      SourceAccountId account, const Request* request,
                                      const boost::json::value* slice,
                                      const acquisition::transport::Answer* answer);

}  // namespace hub::engine::sources::run::page
