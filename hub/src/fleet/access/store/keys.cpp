/*
 * Inserts, lists and deletes API keys in access.api_tokens, one statement per call. The statements
 * share a column list, and their rows go through one reader, so a key looks the same whether it
 * was just stored, listed or deleted. List and delete match on the kind and the operator, which
 * keeps sessions and other operators' keys out of reach. Database errors and unreadable columns
 * come back as the unexpected value.
 */
#include "fleet/access/store/keys.hpp"

#include <span>

namespace hub::fleet::access::store::keys {

namespace {

// A macro because adjacent string literals are joined at compile time, which a string_view
// constant would not allow. read_key finds the columns by these names, so a rename must be made in
// both places, while their order is free.
#define KEY_COLUMNS \
    "id, name, scope, made_for, display_prefix, expires_at, created_at, last_used_at"

constexpr std::string_view insert_key_sql =
    "insert into access.api_tokens (id, operator_id, token_hash, kind, name, scope, made_for, "
    "display_prefix, expires_at, created_at) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "returning " KEY_COLUMNS;
constexpr std::string_view keys_of_sql =
    "select " KEY_COLUMNS
    " from access.api_tokens where kind = 'api_key' and operator_id = $1 order by name";
// The row comes back from the delete itself, so no earlier select can disagree with what was
// removed.
constexpr std::string_view delete_key_sql =
    "delete from access.api_tokens where id = $1 and operator_id = $2 and kind = 'api_key' "
    "returning " KEY_COLUMNS;

#undef KEY_COLUMNS

// PostgreSQL keeps microseconds and the clock may be finer. The floor never moves an expiry later:
// 12.3456789 s is stored as 12.345678 s.
pg::Timestamp stored_time(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

pg::Result<StoredKey> read_key(const pg::Row& row) {
    StoredKey key;
    auto id = row.get<ApiKeyId>("id");
    auto name = row.get<std::string>("name");
    auto scope = row.get<std::string>("scope");
    auto made_for = row.get<std::optional<std::string>>("made_for");
    auto prefix = row.get<std::string>("display_prefix");
    auto expires = row.get<pg::Timestamp>("expires_at");
    auto created = row.get<pg::Timestamp>("created_at");
    auto last_used = row.get<std::optional<pg::Timestamp>>("last_used_at");
    // A null pointer stands for a column that was read. The first error in this order is returned,
    // and the dereferences below rely on none being left.
    for (const pg::Error* e :
         {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
          scope ? nullptr : &scope.error(), made_for ? nullptr : &made_for.error(),
          prefix ? nullptr : &prefix.error(), expires ? nullptr : &expires.error(),
          created ? nullptr : &created.error(), last_used ? nullptr : &last_used.error()}) {
        if (e != nullptr) {
            return std::unexpected(*e);
        }
    }
    return StoredKey{*id,     std::move(*name), std::move(*scope), std::move(*made_for),
                     *prefix, *expires,         *created,          *last_used};
}

}  // namespace

// `key` is a reference used once the coroutine runs, so the caller must keep it alive until the
// wait ends.
asio::awaitable<pg::Result<StoredKey>> insert_key(pg::Executor db, const NewKey& key) {
    std::span<const std::uint8_t> hash(key.token_hash);
    auto rows = co_await db.query_one(insert_key_sql, key.id, key.operator_id, hash,
                                      std::string_view("api_key"), key.name, stored(key.scope),
                                      key.made_for, key.display_prefix, stored_time(key.expires_at),
                                      stored_time(key.created_at));
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    co_return read_key(rows->front());
}

asio::awaitable<pg::Result<std::vector<StoredKey>>> keys_of(pg::Pool pool, OperatorId operator_id) {
    auto rows = co_await pool.query(keys_of_sql, operator_id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<StoredKey> keys;
    for (const pg::Row& row : *rows) {
        auto key = read_key(row);
        // One unreadable row fails the whole list instead of silently shortening it.
        if (!key) {
            co_return std::unexpected(std::move(key.error()));
        }
        keys.push_back(std::move(*key));
    }
    co_return keys;
}

asio::awaitable<pg::Result<std::optional<StoredKey>>> delete_key(pg::Executor db, ApiKeyId id,
                                                                 OperatorId operator_id) {
    auto rows = co_await db.query(delete_key_sql, id, operator_id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    // An unknown id, another operator's key and a token of another kind all end here, as a success
    // without a key.
    if (rows->empty()) {
        co_return std::nullopt;
    }
    auto key = read_key(rows->front());
    if (!key) {
        co_return std::unexpected(std::move(key.error()));
    }
    co_return std::optional<StoredKey>(std::move(*key));
}

}  // namespace hub::fleet::access::store::keys
