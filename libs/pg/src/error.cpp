/*
 * Turns the library's Error values into text and sorts them into the groups callers branch on.
 * describe puts the fixed phrase from display first and adds what the server said; the predicates
 * read the kind, the SQLSTATE and the constraint, not the message text. Nothing here keeps state.
 */
#include "pg/error.hpp"

#include <fmt/format.h>

namespace pg {

// The views point at string literals, so they stay valid for the whole run. A value outside the
// listed kinds falls through to the last return.
std::string_view display(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidConnectionString:
            return "the database connection string cannot be parsed";
        case ErrorKind::Connect:
            return "the database connection could not be made";
        case ErrorKind::Io:
            return "the database connection failed";
        case ErrorKind::Closed:
            return "the database connection is closed";
        case ErrorKind::Timeout:
            return "the database statement passed its deadline";
        case ErrorKind::PoolTimeout:
            return "no database connection became free in time";
        case ErrorKind::Statement:
            return "the database refused the statement";
        case ErrorKind::Type:
            return "a database value has an unexpected type";
        case ErrorKind::UnexpectedNull:
            return "a database value is unexpectedly NULL";
        case ErrorKind::NoSuchColumn:
            return "the database result lacks a column";
        case ErrorKind::RowCount:
            return "the database returned an unexpected number of rows";
        case ErrorKind::Encode:
            return "a value cannot be sent to the database";
        case ErrorKind::Cancelled:
            return "the wait on the database was given up";
    }
    return "database error";
}

// Empty parts drop out with their punctuation: kind Statement, SQLSTATE 23505 and message
// "duplicate key" give "the database refused the statement (23505): duplicate key".
std::string describe(const Error& e) {
    std::string out(display(e.kind));
    if (!e.sqlstate.empty()) {
        out += fmt::format(" ({})", e.sqlstate);
    }
    if (!e.message.empty()) {
        out += ": ";
        out += e.message;
    }
    return out;
}

// Timeout counts too, so true does not prove that the statement never ran. Cancelled falls to the
// default and gives false.
bool is_connection_error(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Connect:
        case ErrorKind::Io:
        case ErrorKind::Closed:
        case ErrorKind::Timeout:
        case ErrorKind::PoolTimeout:
            return true;
        default:
            return false;
    }
}

bool has_sqlstate(const Error& e, std::string_view code) {
    return e.sqlstate == code;
}

// The constraint name alone is not enough: the error must also be one of the five violation
// classes.
bool violates(const Error& e, std::string_view constraint) {
    return (is_unique_violation(e) || is_foreign_key_violation(e) || is_check_violation(e) ||
            is_not_null_violation(e) || is_exclusion_violation(e)) &&
           e.constraint == constraint;
}

}  // namespace pg
