#pragma once

// Reading source accounts, and the early sync request of other areas.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"

namespace hub::engine::sources::store {

// The instant as stored (whole microseconds), and back.
inline pg::Timestamp stored(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}
inline Instant instant(pg::Timestamp at) {
    return Instant(std::chrono::duration_cast<Instant::duration>(at.time_since_epoch()));
}

// One account from a row of the account column list.
pg::Result<Account> read_account(const pg::Row& row);

boost::asio::awaitable<pg::Result<std::optional<Account>>> account(pg::Executor db,
                                                                   SourceAccountId id);
// The same read, locking the row until the caller's transaction ends.
boost::asio::awaitable<pg::Result<std::optional<Account>>> lock(pg::Transaction& tx,
                                                                SourceAccountId id);

// Makes the account due now unless it is due sooner; `now` is the clock's.
boost::asio::awaitable<std::expected<void, Error>> request_sync(pg::Executor db, SourceAccountId id,
                                                                Instant now);

}  // namespace hub::engine::sources::store
