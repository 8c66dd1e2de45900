#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace hub::web_client::headers {

// The page's Content-Security-Policy: its own inline scripts by hash, and
// the hub's WebSocket origin for the subscriptions.
std::string content_security_policy(const std::vector<std::string>& hash_sources,
                                    std::string_view websocket_origin);

// Sets the six security and cache headers, replacing values already there.
void apply(http::Response& response, std::string_view policy, std::string_view cache_control);

}  // namespace hub::web_client::headers
