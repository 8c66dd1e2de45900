#pragma once

// The process-log line the masking of responses writes for one internal
// error, checked as the error tables of the API's areas check it: one line,
// at the level and with the start of a message each case names, and an
// answer that says INTERNAL and never that anything was cancelled.

#include <string>

#include "graphql/error.hpp"
#include "pg/error.hpp"

namespace hub::test_support {

// The database client's errors those tables draw: a wait its task gave up
// (its client went away), a connection the server refused, and a statement
// it refused.
inline const pg::Error given_up_wait{pg::ErrorKind::Cancelled, "", "", "the wait was cancelled",
                                     ""};
inline const pg::Error refused_connection{pg::ErrorKind::Connect, "", "", "connection refused", ""};
inline const pg::Error failed_statement{pg::ErrorKind::Statement, "40P01", "", "deadlock detected",
                                        ""};

// One row of such a table: an area's error `E`, the level of its line and
// how the line's message starts.
template <class E>
struct MaskedCase {
    const char* name;
    E error;
    const char* level;
    const char* logged;
};

// Masks `error` at the path `path` (of its own, so that lines of one kind
// in a row are not written once as a run) and expects the one line it logs
// at `level` ("INFO", "ERROR") with a message that starts with `logged`.
void expect_masked_line(::graphql::Error error, const std::string& path, const std::string& level,
                        const std::string& logged);

}  // namespace hub::test_support
