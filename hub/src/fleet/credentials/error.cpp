/*
 * Builds credential errors from database errors and turns them into log text. The wrapped error's
 * own text stays in `cause` and is not part of what `display` returns; only an unreadable key file
 * adds a detail, the system's message.
 */
#include "fleet/credentials/error.hpp"

namespace hub::fleet::credentials {

Error Error::database(const pg::Error& d) {
    return Error{Kind::Database, {}, pg::describe(d), pg::given_up(d)};
}

// Points into `e`, so the result must not outlive it. Null for other kinds and for database
// failures that were not a given-up wait.
const pg::Error* database_error(const Error& e) {
    return e.given_up ? &*e.given_up : nullptr;
}

std::string display(const Error& e) {
    switch (e.kind) {
        case Error::Kind::KeyFile:
            return "the credential key file cannot be read (" + e.io.message() + ")";
        case Error::Kind::KeyFormat:
            return "the credential key file does not hold a base64-encoded 32-byte key";
        case Error::Kind::WrongKey:
            return "the secret was sealed with a different key";
        case Error::Kind::Decrypt:
            return "the secret cannot be decrypted";
        case Error::Kind::Malformed:
            return "the sealed secret is malformed";
        case Error::Kind::Database:
            return "the credential store is unavailable";
        case Error::Kind::UnknownDevice:
            return "the device does not exist";
        case Error::Kind::Random:
            return "the OS random source failed";
        case Error::Kind::EnteredForOtherHost:
            return "the credential was entered for another host of the device";
        case Error::Kind::UnknownSourceSecret:
            return "the source secret does not exist";
    }
    // Reached only by a value outside the enumerators, which gets the same text as Database.
    return "the credential store is unavailable";
}

}  // namespace hub::fleet::credentials
