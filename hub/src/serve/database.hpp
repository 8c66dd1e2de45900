#pragma once

// The hub's one connection pool, opened from the database URL file. The
// file holds the login's password: its text is wiped once the pool has its
// own copy, and no error ever shows it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "pg/pool.hpp"
#include "start_error.hpp"

namespace hub::serve {

namespace asio = boost::asio;

// Fixed pool settings; none comes from the environment.
pg::PoolSettings pool_settings();

// Reads the URL file (trimmed of surrounding white space) and opens the
// pool with its first connection, retrying transient failures for 30 s.
// DatabaseUrlFile or DatabaseUnavailable on failure.
asio::awaitable<std::expected<pg::Pool, StartError>> connect(asio::any_io_executor ex,
                                                             const std::filesystem::path& file);

}  // namespace hub::serve
