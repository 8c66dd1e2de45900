#pragma once

// The API keys' rows of the token table (kind api_key).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fleet/access/tokens.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::access::store::keys {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;

struct StoredKey {
    ApiKeyId id;
    std::string name;
    std::string scope;
    std::optional<std::string> made_for;
    std::string display_prefix;
    pg::Timestamp expires_at;
    pg::Timestamp created_at;
    std::optional<pg::Timestamp> last_used_at;
};

struct NewKey {
    ApiKeyId id;
    OperatorId operator_id;
    access::tokens::Digest token_hash;
    std::string name;
    AccessScope scope = AccessScope::Read;
    std::string made_for;
    std::string display_prefix;
    Instant expires_at;
    Instant created_at;
};

// Inserts one key and gives back the row as stored.
asio::awaitable<pg::Result<StoredKey>> insert_key(pg::Executor db, const NewKey& key);
// The operator's keys, ordered by name.
asio::awaitable<pg::Result<std::vector<StoredKey>>> keys_of(pg::Pool pool, OperatorId operator_id);
// Deletes the operator's key with that id; the deleted row, or nothing.
asio::awaitable<pg::Result<std::optional<StoredKey>>> delete_key(pg::Executor db, ApiKeyId id,
                                                                 OperatorId operator_id);

}  // namespace hub::fleet::access::store::keys
