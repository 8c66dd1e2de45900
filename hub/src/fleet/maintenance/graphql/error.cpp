/*
 * Maps a maintenance failure to the error an API client gets, by its kind alone: a missing window
 * and invalid input have their own codes, the rest become internal errors.
 */
#include "fleet/maintenance/graphql/error.hpp"

namespace hub::fleet::maintenance::graphql::error {

api_errors::ApiError to_graphql(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound:
            return api_errors::coded("No such maintenance window.",
                                     api_errors::ErrorCode::NotFound);
        case Error::Kind::Validation:
            return api_errors::invalid(e.problems);
        case Error::Kind::Database:
            return api_errors::internal(e.database);
    }
    return api_errors::internal(e);
}

}  // namespace hub::fleet::maintenance::graphql::error
