#include "fleet/access/store.hpp"

#include "fleet/events/ids.hpp"

namespace hub::fleet::access::store {

namespace {

constexpr std::string_view account_by_username_sql =
    "select id, username, password_hash, totp_secret_enc, totp_last_step from access.operators "
    "where username = $1";
constexpr std::string_view account_by_id_sql =
    "select id, username, password_hash, totp_secret_enc, totp_last_step from access.operators "
    "where id = $1";
constexpr std::string_view the_account_sql =
    "select id, username, password_hash, totp_secret_enc, totp_last_step from access.operators";
constexpr std::string_view set_totp_sql =
    "update access.operators set totp_secret_enc = $2, totp_last_step = $3 where id = $1";
constexpr std::string_view claim_totp_step_sql =
    "update access.operators set totp_last_step = $3 where id = $1 and totp_secret_enc = $2 and "
    "(totp_last_step is null or totp_last_step < $3)";
constexpr std::string_view lock_verified_sql =
    "select true from access.operators where id = $1 and username = $2 and password_hash = $3 "
    "and totp_secret_enc is not distinct from $4 for update";
constexpr std::string_view the_operator_sql =
    "select username, totp_secret_enc is not null from access.operators";
constexpr std::string_view lock_operator_sql =
    "select id, username from access.operators for update";
constexpr std::string_view update_operator_sql =
    "update access.operators set username = $2, password_hash = $3 where id = $1";
constexpr std::string_view insert_operator_sql =
    "insert into access.operators (id, username, password_hash, created_at) values ($1, $2, $3, "
    "$4) returning id";

pg::Result<std::optional<Account>> first_account(const pg::Rows& rows) {
    if (rows.size() == 0) {
        return std::optional<Account>{};
    }
    auto account = Account::from_row(rows[0]);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    return std::optional<Account>{std::move(*account)};
}

}  // namespace

pg::Result<Account> Account::from_row(const pg::Row& row) {
    auto id = row.get<OperatorId>("id");
    auto username = row.get<std::string>("username");
    auto hash = row.get<std::string>("password_hash");
    auto sealed = row.get<std::optional<pg::Bytes>>("totp_secret_enc");
    auto step = row.get<std::optional<std::int64_t>>("totp_last_step");
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    if (!username) {
        return std::unexpected(std::move(username.error()));
    }
    if (!hash) {
        return std::unexpected(std::move(hash.error()));
    }
    if (!sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    if (!step) {
        return std::unexpected(std::move(step.error()));
    }
    return Account{*id, std::move(*username), std::move(*hash), std::move(*sealed), *step};
}

asio::awaitable<pg::Result<std::optional<Account>>> account_by_username(pg::Executor db,
                                                                        std::string username) {
    auto rows = co_await db.query(account_by_username_sql, username);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    co_return first_account(*rows);
}

asio::awaitable<pg::Result<std::optional<Account>>> account_by_id(pg::Pool pool, OperatorId id) {
    auto rows = co_await pool.query(account_by_id_sql, id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    co_return first_account(*rows);
}

asio::awaitable<pg::Result<std::optional<Account>>> the_account(pg::Pool pool) {
    auto rows = co_await pool.query(the_account_sql);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    co_return first_account(*rows);
}

asio::awaitable<pg::Result<void>> set_totp(pg::Executor db, OperatorId id,
                                           std::optional<pg::Bytes> sealed,
                                           std::optional<std::int64_t> last_step) {
    auto done = co_await db.execute(set_totp_sql, id, sealed, last_step);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<bool>> lock_verified(pg::Executor tx, const Account& account) {
    auto rows = co_await tx.query(lock_verified_sql, account.id, account.username,
                                  account.password_hash, account.totp_secret_enc);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    co_return rows->size() == 1;
}

asio::awaitable<pg::Result<bool>> claim_totp_step(pg::Executor db, OperatorId id, pg::Bytes sealed,
                                                  std::int64_t step) {
    auto done = co_await db.execute(claim_totp_step_sql, id, sealed, step);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return *done == 1;
}

asio::awaitable<pg::Result<std::optional<OperatorStatus>>> the_operator(pg::Pool pool) {
    auto rows = co_await pool.query(the_operator_sql);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->size() == 0) {
        co_return std::optional<OperatorStatus>{};
    }
    auto row = rows->front().as<std::string, bool>();
    if (!row) {
        co_return std::unexpected(std::move(row.error()));
    }
    co_return OperatorStatus{std::move(std::get<0>(*row)), std::get<1>(*row)};
}

asio::awaitable<pg::Result<Replaced>> replace_operator(pg::Executor db, std::string username,
                                                       std::string password_hash, Instant now) {
    auto rows = co_await db.query(lock_operator_sql);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->size() > 0) {
        auto row = (*rows)[0].as<OperatorId, std::string>();
        if (!row) {
            co_return std::unexpected(std::move(row.error()));
        }
        Replaced replaced{std::get<0>(*row), std::move(std::get<1>(*row))};
        auto done = co_await db.execute(update_operator_sql, replaced.id, username, password_hash);
        if (!done) {
            co_return std::unexpected(std::move(done.error()));
        }
        co_return replaced;
    }
    OperatorId fresh{events::new_uuid_v7()};
    pg::Timestamp created = std::chrono::floor<std::chrono::microseconds>(now);
    auto inserted = co_await db.query_value<OperatorId>(insert_operator_sql, fresh, username,
                                                        password_hash, created);
    if (!inserted) {
        co_return std::unexpected(std::move(inserted.error()));
    }
    co_return Replaced{*inserted, std::nullopt};
}

}  // namespace hub::fleet::access::store
