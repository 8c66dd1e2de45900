#pragma once

// The single operator account in access.operators. Every operation is one
// statement (or the few of replacing the account) and returns the database
// error unchanged; callers decide what it means.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fleet/access/tokens.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::access::store {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;

struct Account {
    OperatorId id;
    std::string username;
    std::string password_hash;
    std::optional<pg::Bytes> totp_secret_enc;
    std::optional<std::int64_t> totp_last_step;

    // From a row that selected account_columns, by column name.
    static pg::Result<Account> from_row(const pg::Row& row);
};

inline constexpr std::string_view account_columns =
    "id, username, password_hash, totp_secret_enc, totp_last_step";

asio::awaitable<pg::Result<std::optional<Account>>> account_by_username(pg::Executor db,
                                                                        std::string username);
asio::awaitable<pg::Result<std::optional<Account>>> account_by_id(pg::Pool pool, OperatorId id);
// The one account, whatever its name.
asio::awaitable<pg::Result<std::optional<Account>>> the_account(pg::Pool pool);

// Writes both second-factor columns together, so that switching it off or
// enrolling anew also forgets the last used step.
asio::awaitable<pg::Result<void>> set_totp(pg::Executor db, OperatorId id,
                                           std::optional<pg::Bytes> sealed,
                                           std::optional<std::int64_t> last_step);

// Locks the operator row for the rest of the transaction when it still holds
// exactly what was verified: the id, username, hash and sealed secret.
asio::awaitable<pg::Result<bool>> lock_verified(pg::Executor tx, const Account& account);

// The replay guard: true when the step was later than the last accepted one
// and the sealed secret is still the one the code was checked against.
asio::awaitable<pg::Result<bool>> claim_totp_step(pg::Executor db, OperatorId id, pg::Bytes sealed,
                                                  std::int64_t step);

struct OperatorStatus {
    std::string username;
    bool totp = false;
};
asio::awaitable<pg::Result<std::optional<OperatorStatus>>> the_operator(pg::Pool pool);

struct Replaced {
    OperatorId id;
    std::optional<std::string> previous_username;  // none when the row is new
};
// Locks the existing row and gives it the new name and hash (keeping its
// second factor), or inserts the first operator.
asio::awaitable<pg::Result<Replaced>> replace_operator(pg::Executor db, std::string username,
                                                       std::string password_hash, Instant now);

}  // namespace hub::fleet::access::store
