#pragma once

// What accepting and dismissing a suggestion need of it: the HTTP check
// behind it, and whether a kept interface already has its URL.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "fleet/web_interfaces/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::web_interfaces::suggestion {

namespace asio = boost::asio;

// Both texts parse and serialise alike; a text that is no URL is not even
// the same as itself.
bool same_url(std::string_view a, std::string_view b);

struct HttpCheck {
    DeviceId device;
    std::string url;  // as configured, white space included
};

// NotFound for a check when there is no check of that id or it is no HTTP
// check; Checks when the check cannot be read.
asio::awaitable<std::expected<HttpCheck, Error>> http_check(pg::Pool pool, CheckId id);

}  // namespace hub::fleet::web_interfaces::suggestion
