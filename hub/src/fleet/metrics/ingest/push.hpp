#pragma once

// An agent's periodic push: its token admitted, its batch read, checked and
// stored whole, and what was new announced on the metrics feed with the
// device's fresh readings; 204 with no body.

#include <boost/asio/awaitable.hpp>

#include "fleet/metrics/ingest/state.hpp"
#include "http/router.hpp"

namespace hub::fleet::metrics::ingest::push {

boost::asio::awaitable<http::Response> serve_push(AgentState state, http::Request& request);

}  // namespace hub::fleet::metrics::ingest::push
