#pragma once

// Advisory locks keyed by text. The key is hashed on the server with
// hashtextextended(key, 0), so a lock taken here and one taken in SQL as
// pg_advisory_xact_lock(hashtextextended('<key>', 0)) are the same lock.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "pg/error.hpp"
#include "pg/session.hpp"

namespace pg {

// Held until the outermost transaction ends; taken inside a savepoint that is
// rolled back, it is released at once. `db` must be inside a transaction.
asio::awaitable<Result<void>> lock_xact(Executor db, std::string_view key);
// Without waiting: true when taken, false when another session holds it.
asio::awaitable<Result<bool>> try_lock_xact(Executor db, std::string_view key);

// Held by the connection until unlock_session (or the connection ends). A
// pooled connection given back while holding session locks has them all
// released before it is handed out again.
asio::awaitable<Result<void>> lock_session(Executor db, std::string_view key);
asio::awaitable<Result<bool>> try_lock_session(Executor db, std::string_view key);
// True when this session held the lock.
asio::awaitable<Result<bool>> unlock_session(Executor db, std::string_view key);

}  // namespace pg
