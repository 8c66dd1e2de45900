#pragma once

// The tokens enrolled build computers call the builder API with: 32 random
// bytes in the shared token form, of kind and scope builder, valid 180 days.
// The text lives in memory wiped when it goes and is never logged or
// stored: the table keeps its digest only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "fleet/access/error.hpp"
#include "fleet/access/store/tokens.hpp"
#include "fleet/access/tokens.hpp"
#include "pg/session.hpp"

namespace hub::fleet::access::builder_tokens {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kValidFor{15552000};

struct IssuedToken {
    tokens::Token token;  // the text, wiped when dropped
    TokenId id;
    store::tokens::Instant expires_at;
};

// Draws the bytes and stores the token row of `operator_id` on `db` (the
// caller's transaction), created at `now` and expiring 180 days later.
asio::awaitable<std::expected<IssuedToken, error::Error>> issue_builder_token(
    pg::Executor db, OperatorId operator_id, store::tokens::Instant now);

// Deletes the builder token with this id, if it is still there.
asio::awaitable<std::expected<void, error::Error>> revoke_builder_token(pg::Executor db,
                                                                        TokenId id);

}  // namespace hub::fleet::access::builder_tokens
