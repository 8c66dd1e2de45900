#pragma once

// The URLs of devices' HTTP checks, paused or not, for the web interface
// suggestions.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fleet/checks/error.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks {

namespace asio = boost::asio;

struct HttpUrl {
    DeviceId device;
    CheckId check;
    std::string url;  // as configured
};

namespace store {

// Every HTTP check of the devices whose configuration holds a `url`, by
// device, then name in byte order, then id.
asio::awaitable<std::expected<std::vector<HttpUrl>, Error>> http_urls(
    pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace store

// Each device's (check, URL) pairs in the order above; devices without
// such checks have no entry.
asio::awaitable<std::expected<
    std::unordered_map<DeviceId, std::vector<std::pair<CheckId, std::string>>>, Error>>
http_urls(pg::Pool pool, std::vector<DeviceId> devices);

}  // namespace hub::fleet::checks
