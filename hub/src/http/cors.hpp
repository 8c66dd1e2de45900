#pragma once

// Cross-origin rules of a route group: exact allowed origins (no wildcard),
// the allowed methods and request headers, and how long a browser may keep a
// preflight answer. Credentials are never allowed and no header is exposed.

#include <chrono>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace hub::http {

struct Cors {
    std::vector<std::string> origins;  // compared byte for byte
    std::vector<Method> methods;
    std::vector<std::string> headers;  // allowed request headers, in order
    std::chrono::seconds max_age{0};
};

// The layer: an OPTIONS request is answered here (200, empty) without
// reaching the route; other requests get the allow-origin header added when
// their Origin is allowed.
Layer cors(Cors rules);

}  // namespace hub::http
