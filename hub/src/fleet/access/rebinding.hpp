#pragma once

// With a link socket the hub is reachable through loopback only: a request
// must name a loopback host and carry no Origin but the desktop web view's
// or the hub's own loopback one, so that a page elsewhere cannot reach the
// hub through a browser (directly or by pointing a name of its own at
// 127.0.0.1).

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/access/origin.hpp"
#include "http/router.hpp"

namespace hub::fleet::access::rebinding {

namespace asio = boost::asio;

bool is_loopback_host(std::string_view host);
bool origin_permitted(const http::RequestHead& headers, const std::vector<std::string>& permitted);
// What a browser that loads a page of the hub by another loopback name is
// shown, above the hub's own address.
inline constexpr std::string_view elsewhere_sentence =
    "Open this page at the hub's own address: the hub serves a browser only there.";

// Refuses with an empty 403 what the two rules above refuse, and logs each
// refusal with the request's Host and Origin: a browser that is refused
// shows nothing of why. With the hub's own loopback origin `own`, a
// browser's load of a page by another loopback name (localhost, [::1]),
// whose scripts the origin rule would refuse, is answered with a page that
// names the hub's own address instead (logged as refused "page").
http::Layer loopback_names_layer(std::vector<std::string> permitted,
                                 std::optional<std::string> own = std::nullopt);

// Whether the public origin is the listening address itself, as a browser
// names a page it loaded from there ("http://127.0.0.1:8443"): only the hub
// serves pages at that origin, so they are its own and not another site's.
// Another name of the same computer ("localhost", the other loopback
// family) is not: another program may answer there.
bool is_own_loopback_origin(const origin::PublicOrigin& public_origin,
                            const asio::ip::tcp::endpoint& listening);

// A WebSocket upgrade of the session relays ("/terminal", "/tunnel") from a
// page: refused with an empty 403 when an `Origin` is present and is not one
// of `permitted` (the hub's public origin and the desktop web view's), so
// that a page elsewhere cannot open a session with a ticket it got hold of.
http::Layer origins_layer(std::vector<std::string> permitted);

// Without a link socket, a hub listening on a loopback address still answers
// only to the names it is reached by: the listening address and "localhost",
// each bare or with the listening port, and the public origin's host (with
// its port when the origin names one). A page elsewhere that points a name of its own
// at the loopback address cannot make a browser sign in there, nor spend the
// sign-in throttle that every local caller shares.
bool names_listener(std::string_view host, const asio::ip::tcp::endpoint& listening,
                    const origin::PublicOrigin& public_origin);
// Refuses with an empty 403 any other Host (and a request without one),
// except on "/health".
http::Layer listener_names_layer(asio::ip::tcp::endpoint listening,
                                 origin::PublicOrigin public_origin);

}  // namespace hub::fleet::access::rebinding
