#pragma once

// The access API's own part of the schema: the sign-in mutations `login`
// (the desktop application's bearer token) and `signInBrowser` (the session
// cookie), `logout`, the signed-in operator `me`, and their types
// `LoginInput`, `AuthPayload`, `BrowserSignIn` and "Operator". The API key
// fields come from the keys area, which the schema offers the roots after
// this one.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "api_errors.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/login.hpp"
#include "fleet/access/store.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "schema/schema.hpp"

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

// Registers the types and adds `me`, `login`, `signInBrowser` and `logout`.
void component(::graphql::SchemaBuilder& builder, schema::Roots& roots);

}  // namespace hub::fleet::access::graphql
