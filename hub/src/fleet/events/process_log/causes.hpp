#pragma once

// The cause of a failed request as one short, secret-free text for the log.

#include <string>

#include "graphql/error.hpp"
#include "pg/error.hpp"

namespace hub::fleet::events::process_log::causes {

// A fixed text per kind of database failure; never the server's message,
// which can quote row values.
std::string database_kind(const pg::Error& error);

// The display texts of the error's chain of causes (each redacted; a database
// error ends the chain with its kind), at most eight and then "…", joined
// with ": "; without a cause, the redacted message.
std::string chain(const graphql::Error& error);

// Whether the error's chain of causes ends at a database wait that its own
// task gave up (the request cut off, or left by its client): no failure of
// the hub's.
bool cancelled(const graphql::Error& error);

}  // namespace hub::fleet::events::process_log::causes
