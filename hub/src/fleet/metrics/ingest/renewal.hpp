#pragma once

// An agent trades its token for a fresh one. The new token is stored beside
// the current one, which keeps working until the new one is first used, so
// an agent that lost the answer is not locked out.

#include <boost/asio/awaitable.hpp>

#include "fleet/metrics/ingest/state.hpp"
#include "http/router.hpp"

namespace hub::fleet::metrics::ingest::renewal {

boost::asio::awaitable<http::Response> serve_renew(AgentState state, http::Request& request);

}  // namespace hub::fleet::metrics::ingest::renewal
