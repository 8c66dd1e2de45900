#pragma once

// Which extensions the operator switched on or off, when and by whom, in the
// `extensions` schema. Never cached: every reader asks the table afresh, and
// a switch holds the table's lock from before it reads until it commits.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/extensions/registry.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"

namespace hub::engine::extensions {

namespace asio = boost::asio;

namespace store {

inline constexpr std::string_view kSwitchedOn = "SELECT key FROM extensions.switches WHERE is_on";
inline constexpr std::string_view kChanges = "SELECT key, changed_at FROM extensions.switches";
inline constexpr std::string_view kLock = "LOCK TABLE extensions.switches IN EXCLUSIVE MODE";
inline constexpr std::string_view kSet =
    "INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (key) DO UPDATE SET is_on = $2, changed_at = $3, changed_by = $4";

asio::awaitable<pg::Result<std::vector<std::string>>> switched_on(pg::Executor db);
asio::awaitable<pg::Result<std::vector<std::string>>> switched_on(const pg::Pool& pool);
asio::awaitable<pg::Result<std::vector<std::pair<std::string, pg::Timestamp>>>> changes(
    const pg::Pool& pool);
asio::awaitable<pg::Result<void>> lock(pg::Transaction& tx);
asio::awaitable<pg::Result<void>> set(pg::Transaction& tx, std::string key, bool on,
                                      pg::Timestamp at, std::string changed_by);

}  // namespace store

// The on set as last committed.
asio::awaitable<pg::Result<OnSet>> on_keys(const pg::Pool& pool);

// Nothing when `key` is on, else `Error::Off` (or `Error::Database`).
asio::awaitable<std::expected<void, Error>> require_on(const pg::Pool& pool, Key key);

// Applies the switching rules under the table lock and writes each changed
// key with the same state, instant and author; the caller commits.
asio::awaitable<std::expected<std::vector<Key>, Error>> switch_(pg::Transaction& tx, Key key,
                                                                bool on, pg::Timestamp at,
                                                                std::string changed_by);

}  // namespace hub::engine::extensions
