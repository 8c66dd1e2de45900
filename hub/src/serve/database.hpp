#pragma once

// The hub's connection pools, opened from the database URL file: the one the
// hub serves from and the agent routes' own. The file holds the login's
// password: its text is wiped once a pool has its own copy, and no error
// ever shows it.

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
// The same for the agent routes' pool: one connection for each of their
// database permits, so that a fleet's pushes written side by side never
// take a connection the rest of the hub is waiting for.
pg::PoolSettings agent_pool_settings();

// Reads the URL file (trimmed of surrounding white space) and opens the
// pool with its first connection, retrying transient failures for 30 s.
// DatabaseUrlFile or DatabaseUnavailable on failure.
asio::awaitable<std::expected<pg::Pool, StartError>> connect(asio::any_io_executor ex,
                                                             const std::filesystem::path& file);
asio::awaitable<std::expected<pg::Pool, StartError>> connect(asio::any_io_executor ex,
                                                             const std::filesystem::path& file,
                                                             pg::PoolSettings settings);

}  // namespace hub::serve
