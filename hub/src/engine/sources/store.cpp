/*
 * Reads source accounts from their table, with or without a row lock, and brings an account's next
 * sync forward. The two readers differ only in their SQL and go through one, which runs the query
 * and has read_account turn the row into an Account. A missing account is an empty optional to the
 * readers but a NotFound error to request_sync.
 */
#include "engine/sources/store.hpp"

#include <string>

namespace hub::engine::sources::store {

namespace asio = boost::asio;

namespace {

// Built once, on the first call, and returned by reference; lock_sql extends this text, so both
// read the same columns.
const std::string& account_sql() {
    static const std::string sql = std::string("SELECT ") + std::string(account_columns) +
                                   " FROM sources.accounts WHERE id = $1";
    return sql;
}

const std::string& lock_sql() {
    static const std::string sql = account_sql() + " FOR UPDATE";
    return sql;
}

// With least the due time can only move earlier: asked at 12:00, an account due at 12:10 becomes
// due at 12:00, while one due since 11:55 keeps 11:55 and its place in the queue.
constexpr std::string_view kRequestSync =
    "UPDATE sources.accounts SET next_sync_at = least(next_sync_at, $2) WHERE id = $1";

std::optional<Instant> maybe(const std::optional<pg::Timestamp>& t) {
    if (!t) {
        return std::nullopt;
    }
    return instant(*t);
}

}  // namespace

// Every column is read first and unwrapped only after the check below. A new column needs a line
// in all three places: the read, the check and the assignment.
pg::Result<Account> read_account(const pg::Row& row) {
    Account a;
    auto id = row.get<SourceAccountId>("id");
    auto source = row.get<std::string>("source");
    auto label = row.get<std::string>("label");
    auto instance = row.get<std::string>("instance_key");
    auto credential = row.get<std::optional<SourceSecretId>>("credential_id");
    auto started = row.get<std::optional<pg::Timestamp>>("last_started_at");
    auto synced = row.get<std::optional<pg::Timestamp>>("last_sync_at");
    auto kind = row.get<std::optional<std::string>>("last_error_kind");
    auto error = row.get<std::optional<std::string>>("last_error");
    auto failures = row.get<std::int32_t>("failure_count");
    auto next = row.get<pg::Timestamp>("next_sync_at");
    auto paused = row.get<std::optional<pg::Timestamp>>("paused_at");
    auto generation = row.get<std::int64_t>("run_generation");
    auto until = row.get<std::optional<pg::Timestamp>>("run_until");
    auto created = row.get<pg::Timestamp>("created_at");
    // error() may only be called on a result that failed, hence the null for one that didn't. With
    // several bad columns the first in this list is reported.
    for (const pg::Error* e :
         {id ? nullptr : &id.error(), source ? nullptr : &source.error(),
          label ? nullptr : &label.error(), instance ? nullptr : &instance.error(),
          credential ? nullptr : &credential.error(), started ? nullptr : &started.error(),
          synced ? nullptr : &synced.error(), kind ? nullptr : &kind.error(),
          error ? nullptr : &error.error(), failures ? nullptr : &failures.error(),
          next ? nullptr : &next.error(), paused ? nullptr : &paused.error(),
          generation ? nullptr : &generation.error(), until ? nullptr : &until.error(),
          created ? nullptr : &created.error()}) {
        if (e != nullptr) {
            return std::unexpected(*e);
        }
    }
    a.id = *id;
    a.source = std::move(*source);
    a.label = std::move(*label);
    a.instance_key = std::move(*instance);
    a.credential_id = *credential;
    a.last_started_at = maybe(*started);
    a.last_sync_at = maybe(*synced);
    a.last_error_kind = std::move(*kind);
    a.last_error = std::move(*error);
    a.failure_count = *failures;
    a.next_sync_at = instant(*next);
    a.paused_at = maybe(*paused);
    a.run_generation = *generation;
    a.run_until = maybe(*until);
    a.created_at = instant(*created);
    return a;
}

namespace {

asio::awaitable<pg::Result<std::optional<Account>>> one(pg::Executor db, const std::string& sql,
                                                        SourceAccountId id) {
    auto rows = co_await db.query(sql, id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->size() == 0) {
        co_return std::optional<Account>{};
    }
    auto a = read_account(rows->front());
    if (!a) {
        co_return std::unexpected(std::move(a.error()));
    }
    co_return std::optional<Account>(std::move(*a));
}

}  // namespace

asio::awaitable<pg::Result<std::optional<Account>>> account(pg::Executor db, SourceAccountId id) {
    co_return co_await one(db, account_sql(), id);
}

// Takes a transaction and not any executor because the row lock lasts until the transaction ends;
// outside one it would be gone with the statement.
asio::awaitable<pg::Result<std::optional<Account>>> lock(pg::Transaction& tx, SourceAccountId id) {
    co_return co_await one(tx, lock_sql(), id);
}

asio::awaitable<std::expected<void, Error>> request_sync(pg::Executor db, SourceAccountId id,
                                                         Instant now) {
    const pg::Timestamp at = stored(now);
    auto updated = co_await db.execute(kRequestSync, id, at);
    if (!updated) {
        co_return std::unexpected(Error::database(std::move(updated.error())));
    }
    // The update matches on id alone, so zero rows means no such account; a paused one is updated
    // too and counts as success.
    if (*updated == 0) {
        co_return std::unexpected(Error{Error::NotFound{}});
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::engine::sources::store
