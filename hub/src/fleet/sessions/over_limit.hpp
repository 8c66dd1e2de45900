#pragma once

// The answer to the one request of a connection past a connection limit,
// its client address's or the hub's in all: 503 with a short text saying
// which, the connection closed after it, and a warning once a minute per
// address. A terminal or tunnel ticket presented so ends its session at
// once, "timeout" as the sweep of expired tickets would end it later.

#include <chrono>
#include <string_view>

#include "clock.hpp"
#include "fleet/sessions/live.hpp"
#include "http/connection.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::over_limit {

// Which limit the connection is past.
enum class Crowded {
    Address,  // its client address holds as many connections as one may
    Hub,      // every slot of the hub is held, none by a connection that gives its up
};

inline constexpr std::string_view kText = "Too many connections from this address.";
inline constexpr std::string_view kHubText = "The hub has too many connections open.";
// One warning per client address this often.
inline constexpr std::chrono::minutes kWarnEvery{1};

struct Services {
    pg::Pool pool;
    live::Live live;
    clock::SharedClock clock;
};

http::Respond respond(Services services, Crowded crowded = Crowded::Address);

}  // namespace hub::fleet::sessions::over_limit
