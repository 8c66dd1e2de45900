#pragma once

// Named API keys: long-lived bearer tokens the operator makes for a script
// or an AI agent. The secret is shown once, in the answer that makes the
// key; the hub keeps its digest and its first 12 characters.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/actor.hpp"
#include "fleet/access/keys/rules.hpp"
#include "fleet/access/store/keys.hpp"
#include "fleet/access/tokens.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/execution.hpp"
#include "pg/error.hpp"

namespace hub::fleet::access::keys {

namespace asio = boost::asio;

// One key as the operator sees it; never its secret.
struct ApiKey {
    ApiKeyId id;
    std::string name;
    AccessScope scope = AccessScope::Read;
    actor::MadeFor made_for = actor::MadeFor::User;
    std::string prefix;
    pg::Timestamp expires_at;
    pg::Timestamp created_at;
    std::optional<pg::Timestamp> last_used_at;
};

struct Error {
    enum class Kind { Invalid, NameTaken, NotFound, Unreadable, Database, Trail };
    Kind kind = Kind::Unreadable;
    std::vector<api_errors::FieldError> fields;  // Invalid
    std::optional<pg::Error> database;           // Database
    std::optional<events::Error> trail;          // Trail

    static Error of(Kind kind) { return Error{kind, {}, {}, {}}; }
};

// "Some input is not valid.", "Another API key has this name. Choose
// another.", "No such API key.", "an API key row cannot be read", "database
// error", "audit or event write failed"
std::string display(const Error& error);
std::string describe(const Error& error);

// A read or write scope and a known made-for, else Unreadable.
std::expected<ApiKey, Error> from_row(const store::keys::StoredKey& row);

// NameTaken for the unique key-name index, Database otherwise.
Error write_error(pg::Error error);

struct Created {
    ApiKey key;
    tokens::SecretText secret;
};

namespace trail {
events::TrailEntry created(const ApiKey& key);
events::TrailEntry revoked(ApiKeyId id, const std::string& name);
}  // namespace trail

// Makes a key for the caller's operator; login or browser sessions only.
asio::awaitable<std::expected<Created, graphql::Error>> create(const graphql::ResolveContext& ctx,
                                                               ApiKeyInput input);
// Deletes one of the operator's keys.
asio::awaitable<std::expected<void, graphql::Error>> revoke(const graphql::ResolveContext& ctx,
                                                            std::string id);

}  // namespace hub::fleet::access::keys
