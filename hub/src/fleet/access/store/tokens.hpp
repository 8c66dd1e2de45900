#pragma once

// The token table access.api_tokens: one row per issued token, known by the
// SHA-256 of its bytes. Every operation is one statement and returns the
// database error unchanged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "fleet/access/tokens.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::access::store::tokens {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;

// One token row with its operator's username and whether the operator has a
// second factor (a sealed secret is stored). Kind, scope and made-for stay
// texts: resolution judges them.
struct StoredToken {
    TokenId id;
    OperatorId operator_id;
    std::string username;
    std::string kind;
    std::string scope;
    pg::Timestamp expires_at;
    std::optional<pg::Timestamp> last_used_at;
    std::optional<std::string> name;
    std::optional<std::string> made_for;
    bool totp_enabled = false;
};

// A token without a name: login and browser sessions, builder tokens.
struct NewToken {
    access::tokens::Digest token_hash;
    OperatorId operator_id;
    AccessKind kind = AccessKind::Login;
    AccessScope scope = AccessScope::Write;
    Instant expires_at;
};

asio::awaitable<pg::Result<TokenId>> insert_token(pg::Executor db, NewToken token,
                                                  Instant created_at);
// True when exactly one row went.
asio::awaitable<pg::Result<bool>> delete_token(pg::Executor db, TokenId id);
// Every token of the operator, whatever its kind: the number of rows deleted.
asio::awaitable<pg::Result<std::int64_t>> delete_operator_tokens(pg::Executor db,
                                                                 OperatorId operator_id);
asio::awaitable<pg::Result<std::optional<StoredToken>>> token_by_hash(
    pg::Pool pool, access::tokens::Digest digest);
// The same in two parts, for a caller that waits for the statement in its
// own coroutine (one frame fewer on a signed-in request's path): the
// statement's rows, and the token they hold. `pool` and `digest` are read
// when the wait starts, so they must outlive the expression that awaits it.
asio::awaitable<pg::Result<pg::Rows>> token_rows_by_hash(const pg::Pool& pool,
                                                         const access::tokens::Digest& digest);
pg::Result<std::optional<StoredToken>> stored_token(const pg::Result<pg::Rows>& rows);
asio::awaitable<pg::Result<void>> touch_token(pg::Pool pool, TokenId id, Instant at);

}  // namespace hub::fleet::access::store::tokens
