/*
 * Swaps the scheme prefix and keeps host and port as they are; the match is case-sensitive and
 * expects lower case.
 */
#include "fleet/access/origin.hpp"

namespace hub::fleet::access::origin {

std::string PublicOrigin::websocket() const {
    std::string_view view(text);
    if (view.starts_with("https://")) {
        return "wss://" + std::string(view.substr(8));
    }
    if (view.starts_with("http://")) {
        return "ws://" + std::string(view.substr(7));
    }
    return {};
}

}  // namespace hub::fleet::access::origin
