/*
 * Translates the failures of checks and inventory into the API's errors, choosing by the kind of
 * failure and falling back to an internal error for what has no answer of its own.
 */
#include "fleet/checks/graphql/error.hpp"

#include <string>

namespace hub::fleet::checks::graphql::error {

namespace {

std::string missing_text(const Missing& m) {
    if (const DeviceId* d = std::get_if<DeviceId>(&m.what)) {
        return "device " + d->to_string();
    }
    return "check " + std::get<CheckId>(m.what).to_string();
}

}  // namespace

api_errors::ApiError to_graphql(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound:
            if (e.missing) {
                return api_errors::coded("No such " + missing_text(*e.missing) + ".",
                                         api_errors::ErrorCode::NotFound);
            }
            // Without a record there is nothing to name, so this ends as the internal error below.
            break;
        case Error::Kind::Validation:
            return api_errors::invalid(e.problems);
        case Error::Kind::Database:
            // Hands on the database cause itself, not the Error around it.
            return api_errors::internal(e.database);
        default:
            break;
    }
    return api_errors::internal(e);
}

api_errors::ApiError from_shared(const std::shared_ptr<const Error>& e) {
    // The pointer is read without a test, so it must not be null.
    return to_graphql(*e);
}

api_errors::ApiError from_devices(const devices::Error& e) {
    if (e.kind == devices::Error::Kind::NotFound && e.missing) {
        return api_errors::coded("No such " + devices::describe(*e.missing) + ".",
                                 api_errors::ErrorCode::NotFound);
    }
    if (e.kind == devices::Error::Kind::Database) {
        return api_errors::internal(e.database);
    }
    return api_errors::internal(e);
}

}  // namespace hub::fleet::checks::graphql::error
