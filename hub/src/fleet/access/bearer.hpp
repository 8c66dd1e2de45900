#pragma once

// The access check of plain HTTP routes (the metrics page): only a request
// with a valid bearer token whose scope is enough reaches the route; every
// refusal is a bare status with an empty body.

#include "clock.hpp"
#include "fleet/access/tokens.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access::bearer {

struct Gate {
    pg::Pool pool;
    clock::SharedClock clock;
    AccessScope needs = AccessScope::Read;
};

// Whether a token of scope `has` may pass a gate that needs `needs`;
// builder tokens never pass.
bool enough(AccessScope has, AccessScope needs);

// The middleware: 401 without an acceptable token, 503 when the database
// cannot be reached, 500 for another failure; otherwise the route's own
// response, untouched.
http::Layer admit(Gate gate);

}  // namespace hub::fleet::access::bearer
