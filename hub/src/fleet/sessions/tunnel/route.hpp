#pragma once

// The `/tunnel` route: GET only, for WebSocket upgrades offering
// "guacamole", each admitted request a remote-desktop session of its own.

#include "http/router.hpp"
#include "schema/dependencies.hpp"

namespace hub::fleet::sessions::tunnel {

// The route with its settings made from the hub's services, the configured
// gateway and drive root, and the fixed limits; an empty router when the
// services it needs are missing.
http::Router tunnel_router(const schema::Dependencies& dependencies);

}  // namespace hub::fleet::sessions::tunnel
