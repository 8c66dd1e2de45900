#pragma once

// The access error: every refusal and failure of signing in, token
// resolution, the sign-in guard and the gates. Each kind has the sentence the
// caller sees and its `code`; the internal kinds also a fault label for the
// process log, which never reaches a client. A database wait that its own
// task gave up (the client went away, or the request was cut off) is a kind
// of its own: the request's end, never a failure of the hub's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "graphql/error.hpp"
#include "pg/error.hpp"

namespace hub::fleet::access::error {

enum class Kind {
    Unauthenticated,
    WrongCredentials,
    ReadOnly,
    KindRefused,
    OtherOrigin,
    OutOfScope,
    NotPermitted,
    Validation,
    SignInsCrowded,
    Cancelled,
    Unreachable,
    Database,
    Hash,
    Task,
    Random,
    Unavailable,
    TotpSecret,
    TotpSeal,
};

inline constexpr std::string_view builder_only_jobs =
    "A builder token may only claim and report build jobs.";
inline constexpr std::string_view builder_token_only = "Only a builder token may do this.";

struct Error {
    Kind kind = Kind::Unauthenticated;
    // OutOfScope: its sentence. Validation: the field path and the sentence.
    std::string field;
    std::string sentence;
    // The internal kinds and Cancelled: the underlying failure's own text
    // (for the log).
    std::string cause;
    // Cancelled: the database client's error, kept as the GraphQL error's
    // cause so that the process log tells it by its kind.
    std::optional<pg::Error> given_up;

    static Error of(Kind kind) { return Error{kind, {}, {}, {}, {}}; }
    static Error out_of_scope(std::string_view sentence) {
        return Error{Kind::OutOfScope, {}, std::string(sentence), {}, {}};
    }
    static Error validation(std::string_view field, std::string_view sentence) {
        return Error{Kind::Validation, std::string(field), std::string(sentence), {}, {}};
    }
    static Error internal(Kind kind, std::string cause) {
        return Error{kind, {}, {}, std::move(cause), {}};
    }

    // A wait its task gave up: Cancelled. Connection, TLS, pool time-out and
    // a closed pool: Unreachable; any other database failure: Database.
    static Error from_database(const pg::Error& error);

    // The GraphQL error resolvers return; internal kinds carry their Fault.
    graphql::Error into_graphql() const;
    // The same without location or path, for answering a whole request.
    graphql::Error into_response_error() const;
    // The line "access request failed" for the internal kinds; the info
    // line "request cancelled" for Cancelled; nothing else.
    void log() const;

    bool internal_kind() const { return kind >= Kind::Unreachable; }
};

// The client's sentence.
std::string message(const Error& error);
// "UNAUTHENTICATED", "FORBIDDEN", ...
std::string_view code(const Error& error);
// The fault label of an internal kind ("database_unreachable", ...),
// "cancelled" for Cancelled, else empty.
std::string_view fault_label(Kind kind);
// The kind's name, followed by what it carries.
std::string debug(const Error& error);

}  // namespace hub::fleet::access::error
