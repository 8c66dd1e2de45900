#pragma once

// The access API's own part of the schema: the sign-in mutations `login`
// (the desktop application's bearer token) and `signInBrowser` (the session
// cookie), `logout`, the signed-in operator `me`, and their types
// `LoginInput`, `AuthPayload`, `BrowserSignIn` and "Operator", with the API
// key fields of the keys area after its own in each of the two components.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/login.hpp"
#include "fleet/access/store.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::access::graphql {

// The signed-in account as a client sees it (the API's "Operator"); apart
// from the acting operator that other areas read from each request.
struct OperatorProfile {
    std::string id;  // lower-case hyphenated UUID
    std::string username;
    bool totp_enabled = false;

    // Never opens the sealed secret: its presence is enough.
    static OperatorProfile from(const store::Account& account);
};

// What `login` answers: the token travels in the body.
struct AuthPayload {
    store::Account account;
    tokens::SecretText token;
    std::chrono::system_clock::time_point expires_at;
    // The device mark it kept beside the token; empty when none was made.
    std::string device_mark;
};

// What `signInBrowser` answers: the token travels only in the cookie.
struct BrowserSignIn {
    OperatorProfile profile;
    std::chrono::system_clock::time_point expires_at;
};

// The INTERNAL refusal of a resolver that misses a value it needs.
inline ::graphql::Error unavailable() {
    return error::Error::internal(error::Kind::Unavailable, "missing_context").into_graphql();
}

// A value of the request's or schema's data, or `unavailable()`.
template <class T>
std::expected<const T*, ::graphql::Error> need(const ::graphql::ResolveContext& context) {
    if (const T* value = context.template data<T>()) {
        return value;
    }
    return std::unexpected(unavailable());
}

// `AccessQuery`: `me`, then the keys' `apiKeys`.
struct AccessQuery {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `AccessMutation`: `login`, `signInBrowser`, `logout`, then the keys'
// `createApiKey` and `revokeApiKey`.
struct AccessMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::access::graphql
