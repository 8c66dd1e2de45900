#pragma once

// The `/terminal` route: GET only, for WebSocket upgrades offering
// "pelko-terminal", each admitted request a terminal session of its own.

#include "http/router.hpp"
#include "schema/dependencies.hpp"

namespace hub::fleet::sessions::terminal {

// The route with its settings made from the hub's services and the fixed
// limits; an empty router when the services it needs are missing.
http::Router terminal_router(const schema::Dependencies& dependencies);

}  // namespace hub::fleet::sessions::terminal
