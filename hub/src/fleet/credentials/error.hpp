#pragma once

// The error of the whole credential subsystem.

#include <optional>
#include <string>
#include <system_error>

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

    static Error of(Kind k) { return Error{k, {}, std::nullopt}; }
};

// The text shown in logs, e.g. "the secret cannot be decrypted".
std::string display(const Error& e);

}  // namespace hub::fleet::credentials
