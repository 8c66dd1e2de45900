/*
 * Issues and revokes builder tokens as rows in the token table, on an executor the caller
 * supplies. The token's text is handed out only after its row was inserted; a failed draw or
 * insert returns an error and no token.
 */
#include "fleet/access/builder_tokens.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "fleet/access/password.hpp"

namespace hub::fleet::access::builder_tokens {

asio::awaitable<std::expected<IssuedToken, error::Error>> issue_builder_token(
    pg::Executor db, OperatorId operator_id, store::tokens::Instant now) {
    std::array<std::uint8_t, tokens::token_bytes> random{};
    {
        // The block ends the drawn buffer's life as soon as its bytes are copied.
        auto drawn = login::random(tokens::token_bytes);
        if (!drawn) {
            co_return std::unexpected(std::move(drawn.error()));
        }
        std::copy(drawn->bytes().begin(), drawn->bytes().end(), random.begin());
    }
    // Zeroes the bytes once encoded.
    tokens::Token token = tokens::Token::from_random(random);
    store::tokens::NewToken row;
    row.token_hash = token.hash();
    row.operator_id = operator_id;
    row.kind = AccessKind::Builder;
    row.scope = AccessScope::Builder;
    // 15552000 seconds are 180 days of 86400.
    row.expires_at = now + kValidFor;
    auto id = co_await store::tokens::insert_token(db, row, now);
    if (!id) {
        // The token goes, and its text with it.
        co_return std::unexpected(error::Error::from_database(id.error()));
    }
    // The expiry comes from the row, so the caller sees the value that was sent to the table.
    co_return IssuedToken{std::move(token), *id, row.expires_at};
}

asio::awaitable<std::expected<void, error::Error>> revoke_builder_token(pg::Executor db,
                                                                        TokenId id) {
    // Kind and scope are matched too, so the id of another kind of token deletes nothing. The
    // number of deleted rows is not looked at: revoking twice succeeds both times.
    auto done = co_await db.execute(
        "DELETE FROM access.api_tokens WHERE id = $1 AND kind = 'builder' AND scope = 'builder'",
        id.value);
    if (!done) {
        co_return std::unexpected(error::Error::from_database(done.error()));
    }
    co_return std::expected<void, error::Error>{};
}

}  // namespace hub::fleet::access::builder_tokens
