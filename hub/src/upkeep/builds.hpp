#pragma once

// The build queue's background loops: the lease sweep, which ends the
// leases of build jobs whose computer stopped reporting, every 30 seconds,
// and the publishing loop, which publishes the jobs handed over every 10
// seconds (or, without a release bucket, fails them).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "clock.hpp"
#include "fleet/builds/publishing.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/events/bus.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::upkeep {

// What the build loops work with, each its own copy.
struct Builds {
    pg::Pool pool;
    fleet::events::Bus bus;
    fleet::builds::updates::Updates updates;
    clock::SharedClock clock;
};

inline constexpr std::chrono::seconds kLeaseSweepPeriod{30};

// One sweep at once, then one every 30 seconds; a late pass is not made up.
// A failed pass warns "scheduled job failed" (job "build_leases").
boost::asio::awaitable<void> build_leases(Builds builds);

runtime::Task<void> spawn_build_leases(boost::asio::any_io_executor executor, Builds builds);

inline constexpr std::chrono::seconds kPublishingPeriod{10};

// One publishing pass at once, then one every 10 seconds; a late pass is not
// made up. A failed pass warns "scheduled job failed" (job
// "build_publishing"); so does a client that cannot be made ("http client"),
// which ends the loop. Without a bucket each pass fails the jobs handed to
// publishing with the publisher's reason.
boost::asio::awaitable<void> publishing(Builds builds,
                                        fleet::builds::publishing::Publisher publisher);

runtime::Task<void> spawn_publishing(boost::asio::any_io_executor executor, Builds builds,
                                     fleet::builds::publishing::Publisher publisher);

}  // namespace hub::upkeep
