#pragma once

// The answer to the one request of a connection past its client address's
// connection limit: 503 with a short text, the connection closed after it,
// and a warning once a minute per address. A terminal or tunnel ticket
// presented so ends its session at once, "timeout" as the sweep of expired
// tickets would end it later.

#include <chrono>
#include <string_view>

#include "clock.hpp"
#include "fleet/sessions/live.hpp"
#include "http/connection.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::over_limit {

inline constexpr std::string_view kText = "Too many connections from this address.";
// One warning per client address this often.
inline constexpr std::chrono::minutes kWarnEvery{1};

struct Services {
    pg::Pool pool;
    live::Live live;
    clock::SharedClock clock;
};

http::Respond respond(Services services);

}  // namespace hub::fleet::sessions::over_limit
