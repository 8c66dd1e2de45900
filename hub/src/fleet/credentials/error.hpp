#pragma once

// The error of the whole credential subsystem.

#include <optional>
#include <string>
#include <system_error>

#include "pg/error.hpp"

namespace hub::fleet::credentials {

struct Error {
    enum class Kind {
        KeyFile,
        KeyFormat,
        WrongKey,
        Decrypt,
        Malformed,
        Database,
        UnknownDevice,
        Random,
        EnteredForOtherHost,
        UnknownSourceSecret,
    };
    Kind kind;
    std::error_code io;                // KeyFile: why the file could not be read
    std::optional<std::string> cause;  // Database, Random: the wrapped error's text
    // Database: a wait its request gave up (its client went away), as the
    // database client's error, which the process log tells by its kind.
    std::optional<pg::Error> given_up;

    static Error of(Kind k) { return Error{k, {}, std::nullopt, std::nullopt}; }
    // The database client's error `d`: its text, and `d` itself when the
    // wait was given up.
    static Error database(const pg::Error& d);
};

// The database wait given up below `e`, or null: what the masking of
// responses keeps as its cause.
const pg::Error* database_error(const Error& e);

// The text shown in logs, e.g. "the secret cannot be decrypted".
std::string display(const Error& e);

}  // namespace hub::fleet::credentials
