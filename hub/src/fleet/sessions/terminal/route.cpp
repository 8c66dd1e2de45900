#include "fleet/sessions/terminal/route.hpp"

#include "fleet/sessions/terminal/terminal.hpp"
#include "fleet/sessions/upgrade/frame.hpp"

namespace hub::fleet::sessions::terminal {

http::Router terminal_router(const schema::Dependencies& dependencies) {
    http::Router router;
    if (!dependencies.pool || !dependencies.live || !dependencies.bus || !dependencies.vault ||
        !dependencies.clock) {
        return router;
    }
    auto settings =
        std::make_shared<const Terminal>(dependencies.vault, *dependencies.live, *dependencies.pool,
                                         *dependencies.bus, dependencies.clock);
    router.get(std::string(Terminal::kPath), [settings](http::Request& request) {
        return upgrade::open<Terminal>(settings, request);
    });
    return router;
}

}  // namespace hub::fleet::sessions::terminal
