#pragma once

// One page's transaction: fenced by the run's generation, the intake's take,
// the slice's edits, the renewed lease and the run's counters, committed
// together or not at all.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <variant>

#include "engine/sources/acquisition/transport.hpp"
#include "engine/sources/run/ending.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::run::page {

// Whether the page moved the intake's slice on, or how the run ends here.
using Written = std::variant<bool, SyncEnd>;

boost::asio::awaitable<Written> write(Scheduling scheduling, SharedIntake intake, Working* working,
                                      std::int64_t generation, SyncRunId run,
                                      SourceAccountId account, const Request* request,
                                      const acquisition::transport::Answer* answer);

}  // namespace hub::engine::sources::run::page
