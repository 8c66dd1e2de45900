/*
 * Turns one clock reading into three cutoffs and passes them to the store on a pooled connection,
 * returning the first database error.
 */
#include "fleet/access/prune.hpp"

#include "fleet/access/store/prune.hpp"

namespace hub::fleet::access {

boost::asio::awaitable<std::expected<void, error::Error>> prune(
    pg::Pool pool, std::chrono::system_clock::time_point now) {
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(error::Error::from_database(connection.error()));
    }
    // Rounding down keeps the cutoff from lying after `now`; the middle cutoff is `at` itself,
    // without a grace period.
    const pg::Timestamp at = std::chrono::floor<std::chrono::microseconds>(now);
    const store::PruneCutoffs cutoffs{at - attempts_kept, at, at - expired_keys_kept};
    auto pruned = co_await store::prune(*connection, cutoffs);
    if (!pruned) {
        co_return std::unexpected(error::Error::from_database(pruned.error()));
    }
    co_return std::expected<void, error::Error>{};
}

}  // namespace hub::fleet::access
