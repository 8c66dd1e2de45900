#pragma once

// The one error of the PostgreSQL client: a failure to reach or keep the
// server apart from a statement the server refused, and both apart from a
// value that cannot be read as the asked-for type.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pg {

enum class ErrorKind {
    InvalidConnectionString,  // the URL or keyword text cannot be parsed
    Connect,                  // no connection: unreachable, TLS, login refused
    Io,                       // the connection failed while in use (lost, reset)
    Closed,                   // the connection was already closed or broken
    Timeout,                  // a statement passed its deadline
    PoolTimeout,              // no pooled connection became free in time
    Statement,                // the server refused the statement (has a SQLSTATE)
    Type,                     // a column's type is not the one asked for
    UnexpectedNull,           // a NULL where a value was asked for
    NoSuchColumn,             // a column index or name that the result lacks
    RowCount,                 // not the one row a single-row query expects
    Encode,                   // a parameter value has no database form
    Cancelled,                // the caller's task stopped waiting (its work was
                              // cancelled): no failure of the database's
};

struct Error {
    ErrorKind kind = ErrorKind::Statement;
    std::string sqlstate;    // five characters for Statement errors, else empty
    std::string constraint;  // constraint the server names, else empty
    std::string message;     // the primary message (server's or client's)
    std::string detail;      // the server's detail line, else empty

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// One display text per kind, followed by the message, e.g.
// "database statement failed (23505): duplicate key value violates ...".
// Never contains the connection string.
std::string describe(const Error& e);

// The fixed text of a kind alone.
std::string_view display(ErrorKind kind);

// True for failures of the connection itself (Connect, Io, Closed, Timeout,
// PoolTimeout); such a connection is never handed out again.
bool is_connection_error(const Error& e);

// True when the caller gave the statement up (Cancelled): the server and
// the connection may be sound, and nobody is waiting for the answer.
inline bool is_cancelled(const Error& e) {
    return e.kind == ErrorKind::Cancelled;
}

// `e` itself when the caller gave the statement up, else nothing: what an
// error of the caller's keeps beside its own text, so that the log tells the
// request's end from a failure by the client's kind and never by its words.
inline std::optional<Error> given_up(const Error& e) {
    if (is_cancelled(e)) {
        return e;
    }
    return std::nullopt;
}

bool has_sqlstate(const Error& e, std::string_view code);
inline bool is_unique_violation(const Error& e) {
    return has_sqlstate(e, "23505");
}
inline bool is_foreign_key_violation(const Error& e) {
    return has_sqlstate(e, "23503");
}
inline bool is_not_null_violation(const Error& e) {
    return has_sqlstate(e, "23502");
}
inline bool is_check_violation(const Error& e) {
    return has_sqlstate(e, "23514");
}
inline bool is_exclusion_violation(const Error& e) {
    return has_sqlstate(e, "23P01");
}
inline bool is_serialization_failure(const Error& e) {
    return has_sqlstate(e, "40001");
}
inline bool is_deadlock(const Error& e) {
    return has_sqlstate(e, "40P01");
}
inline bool is_lock_not_available(const Error& e) {
    return has_sqlstate(e, "55P03");
}
inline bool is_query_canceled(const Error& e) {
    return has_sqlstate(e, "57014");
}
inline bool is_undefined_table(const Error& e) {
    return has_sqlstate(e, "42P01");
}
inline bool is_insufficient_privilege(const Error& e) {
    return has_sqlstate(e, "42501");
}

// A unique or foreign-key violation on the named constraint.
bool violates(const Error& e, std::string_view constraint);

}  // namespace pg
