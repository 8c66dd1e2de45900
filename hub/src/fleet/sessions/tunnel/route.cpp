/*
 * Builds the `/tunnel` route once at start: one immutable Route is shared by the requests, and
 * each is handed to the upgrade frame.
 */
#include "fleet/sessions/tunnel/route.hpp"

#include "fleet/sessions/tunnel/tunnel.hpp"
#include "fleet/sessions/upgrade/frame.hpp"

namespace hub::fleet::sessions::tunnel {

http::Router tunnel_router(const schema::Dependencies& dependencies) {
    http::Router router;
    if (!dependencies.pool || !dependencies.live || !dependencies.bus || !dependencies.vault ||
        !dependencies.clock || !dependencies.config) {
        return router;
    }
    const auto& config = *dependencies.config;
    Route route(dependencies.vault, config.gateway, config.gateway_drive_root.string(),
                *dependencies.live, *dependencies.pool, *dependencies.bus, dependencies.clock);
    // Set apart from the constructor, which does not take it, and before the Route becomes const.
    route.gateway_secret = dependencies.gateway_secret;
    auto settings = std::make_shared<const Route>(std::move(route));
    // Captured by value, so the settings live as long as the handler.
    router.get(std::string(Route::kPath), [settings](http::Request& request) {
        return upgrade::open<Route>(settings, request);
    });
    return router;
}

}  // namespace hub::fleet::sessions::tunnel
