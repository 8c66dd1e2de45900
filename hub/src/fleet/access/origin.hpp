#pragma once

// The hub's public origin as the configuration accepted it: scheme, "://",
// lower-case host and a port only when it is not the scheme's default.

#include <string>
#include <string_view>

namespace hub::fleet::access::origin {

struct PublicOrigin {
    std::string text;

    // The origin of the hub's own WebSocket endpoints: "wss://" for https,
    // "ws://" for http, empty for any other scheme.
    std::string websocket() const;
};

}  // namespace hub::fleet::access::origin
