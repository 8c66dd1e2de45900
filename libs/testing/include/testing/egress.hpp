#pragma once

// What the hubs the tests start may reach: the test hosts' networks alone.

#include <string_view>

namespace pelko::testing {

// Every network but the test hosts' (198.51.100.0/24, 2001:db8::/32), as
// PELKO_PROBE_DENY takes them: the list of libs/testing/probe-deny.list,
// which the browser and command-line flows read too. The hub refuses
// loopback and its own addresses of itself.
std::string_view probe_deny();

}  // namespace pelko::testing
