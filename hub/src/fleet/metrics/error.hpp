#pragma once

// The metrics area's one error type, shared by its reads and writes.

#include <string>
#include <string_view>

#include "pg/error.hpp"

namespace hub::fleet::metrics {

struct Error {
    enum class Kind { Database, NoDevice, Unreadable };
    Kind kind = Kind::Database;
    pg::Error database;  // Database

    static Error of_database(pg::Error e) { return Error{Kind::Database, std::move(e)}; }
    static Error no_device() { return Error{Kind::NoDevice, {}}; }
    static Error unreadable() { return Error{Kind::Unreadable, {}}; }
};

// "database error", "the device does not exist", "a stored metric row
// cannot be read".
std::string describe(const Error& e);
// The fixed word log lines carry instead of the text.
std::string_view fault_name(const Error& e);

}  // namespace hub::fleet::metrics
