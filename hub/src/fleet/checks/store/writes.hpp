#pragma once

// Adding a check row inside the caller's transaction, in a savepoint of its
// own so that a refused insert leaves the caller's transaction usable.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fleet/checks/error.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks::store::writes {

namespace asio = boost::asio;

struct NewCheck {
    CheckId id;
    DeviceId device;
    std::optional<CheckId> parent;  // a group of the same device
    std::string type;               // "icmp", "tcp", ...
    std::string name;
    std::uint32_t interval_seconds = 60;
    std::uint32_t retries = 3;
    std::uint32_t retry_interval_seconds = 20;
    std::uint32_t degraded_threshold_ms = 1000;
    bool invert = false;
    pg::Json config;  // the stored configuration document
    std::optional<std::string> push_token;
};

asio::awaitable<std::expected<void, Error>> insert(pg::Executor db, NewCheck check);

}  // namespace hub::fleet::checks::store::writes
