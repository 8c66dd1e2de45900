/*
 * Gives each error kind a sentence and a fixed word; neither includes the text of the pg::Error
 * inside.
 */
#include "fleet/metrics/error.hpp"

namespace hub::fleet::metrics {

std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::NoDevice:
            return "the device does not exist";
        case Error::Kind::Unreadable:
            return "a stored metric row cannot be read";
    }
    // Reached only by a value outside the enumerators, which then counts as a database error.
    return "database error";
}

std::string_view fault_name(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Database:
            return "database";
        case Error::Kind::NoDevice:
            return "no_device";
        case Error::Kind::Unreadable:
            return "unreadable";
    }
    return "database";
}

}  // namespace hub::fleet::metrics
