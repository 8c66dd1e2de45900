/*
 * Deletes sign-in attempts and tokens whose time has passed, judged only by the cutoffs the caller
 * passes in.
 */
#include "fleet/access/store/prune.hpp"

namespace hub::fleet::access::store {

namespace {

constexpr std::string_view delete_attempts_sql = "delete from access.login_attempts where at <= $1";
// Keys have a cutoff of their own: with `keys` ten days before `now`, a key that expired three
// days ago stays while a login token that expired a second ago goes.
constexpr std::string_view delete_tokens_sql =
    "delete from access.api_tokens where (kind <> 'api_key' and expires_at <= $1) or (kind = "
    "'api_key' and expires_at <= $2)";

constexpr std::string_view delete_builder_tokens_sql =
    "delete from access.api_tokens where kind = 'builder' and expires_at <= $1";

}  // namespace

boost::asio::awaitable<pg::Result<void>> prune_builder_tokens(pg::Executor db, pg::Timestamp now) {
    auto tokens = co_await db.execute(delete_builder_tokens_sql, now);
    if (!tokens) {
        co_return std::unexpected(std::move(tokens.error()));
    }
    co_return pg::Result<void>{};
}

boost::asio::awaitable<pg::Result<void>> prune(pg::Executor db, PruneCutoffs cutoffs) {
    auto attempts = co_await db.execute(delete_attempts_sql, cutoffs.attempts);
    if (!attempts) {
        co_return std::unexpected(std::move(attempts.error()));
    }
    // A failure here leaves the attempts deleted; running both again does no harm.
    auto tokens = co_await db.execute(delete_tokens_sql, cutoffs.now, cutoffs.keys);
    if (!tokens) {
        co_return std::unexpected(std::move(tokens.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace hub::fleet::access::store
