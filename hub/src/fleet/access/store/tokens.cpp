/*
 * Stores tokens of the kinds without a name and finds any token by the hash of its bytes. A lookup
 * runs in two steps, the statement and then the conversion of its rows, and token_by_hash joins
 * them for callers that need no split. Neither step looks at the expiry or judges the kind, so the
 * caller must do both with the returned fields. Nothing here keeps state between calls.
 */
#include "fleet/access/store/tokens.hpp"

#include <span>

namespace hub::fleet::access::store::tokens {

namespace {

constexpr std::string_view insert_token_sql =
    "insert into access.api_tokens (id, operator_id, token_hash, kind, scope, expires_at, "
    "created_at) values ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view delete_token_sql = "delete from access.api_tokens where id = $1";
constexpr std::string_view delete_operator_tokens_sql =
    "delete from access.api_tokens where operator_id = $1";
// stored_token reads these columns by position, so a change in their order or number must be made
// in its type list as well. The sealed secret itself is not fetched, only whether there is one.
constexpr std::string_view token_by_hash_sql =
    "select t.id, t.operator_id, o.username, t.kind, t.scope, t.expires_at, t.last_used_at, "
    "t.name, t.made_for, o.totp_secret_enc is not null from access.api_tokens t join "
    "access.operators o on o.id = t.operator_id where t.token_hash = $1";
constexpr std::string_view touch_token_sql =
    "update access.api_tokens set last_used_at = $2 where id = $1";

// Cut to the microseconds PostgreSQL keeps, towards the past, so a stored expiry is never later
// than the one given.
pg::Timestamp stored_time(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

}  // namespace

asio::awaitable<pg::Result<TokenId>> insert_token(pg::Executor db, NewToken token,
                                                  Instant created_at) {
    // Made here and not by the database, so the id is known without a returning clause.
    TokenId id{events::new_uuid_v7()};
    std::span<const std::uint8_t> hash(token.token_hash);
    auto done = co_await db.execute(insert_token_sql, id, token.operator_id, hash,
                                    stored(token.kind), stored(token.scope),
                                    stored_time(token.expires_at), stored_time(created_at));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return id;
}

asio::awaitable<pg::Result<bool>> delete_token(pg::Executor db, TokenId id) {
    auto done = co_await db.execute(delete_token_sql, id);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return *done == 1;
}

asio::awaitable<pg::Result<std::int64_t>> delete_operator_tokens(pg::Executor db,
                                                                 OperatorId operator_id) {
    co_return co_await db.execute(delete_operator_tokens_sql, operator_id);
}

// Not a coroutine itself: it hands on the pool's awaitable, which is what saves the frame.
asio::awaitable<pg::Result<pg::Rows>> token_rows_by_hash(const pg::Pool& pool,
                                                         const access::tokens::Digest& digest) {
    return pool.query(token_by_hash_sql, digest);
}

pg::Result<std::optional<StoredToken>> stored_token(const pg::Result<pg::Rows>& rows) {
    if (!rows) {
        return std::unexpected(rows.error());
    }
    // An unknown hash is a success without a token, which keeps it apart from a database error.
    if (rows->empty()) {
        return std::nullopt;
    }
    auto row = rows->front()
                   .as<TokenId, OperatorId, std::string, std::string, std::string, pg::Timestamp,
                       std::optional<pg::Timestamp>, std::optional<std::string>,
                       std::optional<std::string>, bool>();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    // The names refer into `row`, a local, so the strings can be moved out of it.
    auto& [id, op, username, kind, scope, expires, last_used, name, made_for, totp] = *row;
    return StoredToken{
        id,      op,        std::move(username), std::move(kind),     std::move(scope),
        expires, last_used, std::move(name),     std::move(made_for), totp};
}

// Pool and digest are taken by value so that they live in this coroutine's frame while
// token_rows_by_hash refers to them.
asio::awaitable<pg::Result<std::optional<StoredToken>>> token_by_hash(
    pg::Pool pool, access::tokens::Digest digest) {
    auto rows = co_await token_rows_by_hash(pool, digest);
    co_return stored_token(rows);
}

// An id that is already gone updates no row and still succeeds, so a token deleted meanwhile is no
// error.
asio::awaitable<pg::Result<void>> touch_token(pg::Pool pool, TokenId id, Instant at) {
    auto done = co_await pool.execute(touch_token_sql, id, stored_time(at));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace hub::fleet::access::store::tokens
