#pragma once

// Every HTTP request runs in the span "http_request" (its method and its
// route template, never the path it was called with) and ends with the line
// "request served" and its status.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace hub::fleet::events::process_log::http_span {

inline constexpr std::string_view target = "pelko_hub::fleet::events::process_log::http_span";

// The template with every "{...}" segment as "[redacted]"; "[no route]"
// without one.
std::string logged_path(std::optional<std::string_view> route_template);

// The standard methods by name, anything else as "[other]".
std::string_view logged_method(std::string_view method);

// Layer around the router: runs the rest of the chain in the span and logs
// the response's status; the response passes unchanged, and an answer given
// at once is passed on at once.
http::Reply http_request(http::Request& request, const http::Next& next);

}  // namespace hub::fleet::events::process_log::http_span
