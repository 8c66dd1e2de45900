/*
 * Takes and releases PostgreSQL advisory locks named by text, for a transaction or for a session.
 * Transaction locks are refused at depth 0 and end with their transaction. Session locks outlive
 * it, so each one granted or released is counted on the connection.
 */
#include "pg/lock.hpp"

#include "conn.hpp"
#include "executor_access.hpp"

namespace pg {

namespace {

// The server hashes the key to 64 bits, so two keys with the same hash share one lock. The
// pg_catalog prefix keeps search_path from picking another function.
constexpr std::string_view kLockXact =
    "SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtextextended($1, 0))";
constexpr std::string_view kTryLockXact =
    "SELECT pg_catalog.pg_try_advisory_xact_lock(pg_catalog.hashtextextended($1, 0))";
constexpr std::string_view kLockSession =
    "SELECT pg_catalog.pg_advisory_lock(pg_catalog.hashtextextended($1, 0))";
constexpr std::string_view kTryLockSession =
    "SELECT pg_catalog.pg_try_advisory_lock(pg_catalog.hashtextextended($1, 0))";
constexpr std::string_view kUnlockSession =
    "SELECT pg_catalog.pg_advisory_unlock(pg_catalog.hashtextextended($1, 0))";

// 25P01 is PostgreSQL's own code for a missing transaction, given here without a round trip.
Error outside_transaction() {
    Error e;
    e.kind = ErrorKind::Statement;
    e.sqlstate = "25P01";
    e.message = "a transaction-scoped lock needs a transaction";
    return e;
}

}  // namespace

asio::awaitable<Result<void>> lock_xact(Executor db, std::string_view key) {
    // Outside a transaction the lock would end with its own statement.
    if (db.depth() == 0) {
        co_return std::unexpected(outside_transaction());
    }
    auto r = co_await db.query(kLockXact, key);
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> try_lock_xact(Executor db, std::string_view key) {
    if (db.depth() == 0) {
        co_return std::unexpected(outside_transaction());
    }
    // False means another session holds the lock; it is not an error.
    co_return co_await db.query_value<bool>(kTryLockXact, key);
}

asio::awaitable<Result<void>> lock_session(Executor db, std::string_view key) {
    auto r = co_await db.query(kLockSession, key);
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    detail::LockAccess::conn(db)->add_session_lock(1);
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> try_lock_session(Executor db, std::string_view key) {
    auto r = co_await db.query_value<bool>(kTryLockSession, key);
    // Only a granted lock is counted, since a refused try leaves nothing to release.
    if (r && *r) {
        detail::LockAccess::conn(db)->add_session_lock(1);
    }
    co_return r;
}

// Must run on the connection that took the lock, as the server keeps session locks per session.
asio::awaitable<Result<bool>> unlock_session(Executor db, std::string_view key) {
    auto r = co_await db.query_value<bool>(kUnlockSession, key);
    // The server answers false when this session does not hold the key: with one lock held,
    // unlocking a different key leaves the count at 1.
    if (r && *r) {
        detail::LockAccess::conn(db)->add_session_lock(-1);
    }
    co_return r;
}

}  // namespace pg
