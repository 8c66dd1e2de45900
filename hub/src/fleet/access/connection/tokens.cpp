/*
 * Looks a token up by its id, keeping a failed query (an error) apart from a missing row (false).
 */
#include "fleet/access/connection/connection.hpp"

namespace hub::fleet::access::connection {

namespace {
constexpr std::string_view token_exists_sql =
    "select exists (select from access.api_tokens where id = $1)";

asio::awaitable<std::expected<bool, AccessError>> exists_in(pg::Pool pool, pg::Uuid token) {
    auto found = co_await pool.query_value<bool>(token_exists_sql, token);
    if (!found) {
        co_return std::unexpected(from_database(found.error()));
    }
    co_return *found;
}
}  // namespace

TokenExists tokens_in(pg::Pool pool) {
    // `exists_in` takes both arguments by value, so its coroutine frame does not depend on the
    // caller's reference.
    return [pool](const pg::Uuid& token) { return exists_in(pool, token); };
}

}  // namespace hub::fleet::access::connection
