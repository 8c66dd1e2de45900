#pragma once

// With a link socket the hub is reachable through loopback only: a request
// must name a loopback host and carry no Origin but the desktop web view's,
// so that a page elsewhere cannot reach the hub through a browser (directly
// or by pointing a name of its own at 127.0.0.1).

#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace hub::fleet::access::rebinding {

bool is_loopback_host(std::string_view host);
bool origin_permitted(const http::RequestHead& headers, const std::vector<std::string>& permitted);
// Refuses with an empty 403 what the two rules above refuse.
http::Layer loopback_names_layer(std::vector<std::string> permitted);

}  // namespace hub::fleet::access::rebinding
