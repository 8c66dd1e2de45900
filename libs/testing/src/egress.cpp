// The test hubs' deny list, read from libs/testing/probe-deny.list when the
// build is configured.

#include "testing/egress.hpp"

namespace pelko::testing {

std::string_view probe_deny() { return PELKO_TEST_PROBE_DENY; }

}  // namespace pelko::testing
