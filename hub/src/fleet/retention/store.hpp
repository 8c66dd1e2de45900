#pragma once

// The table retention.periods: one row per subject with its period in days.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "pg/pool.hpp"

namespace hub::fleet::retention::store {

struct Row {
    std::string subject;
    std::int32_t days = 0;
};

// Every row, by subject text.
boost::asio::awaitable<pg::Result<std::vector<Row>>> all(pg::Pool pool);

}  // namespace hub::fleet::retention::store
