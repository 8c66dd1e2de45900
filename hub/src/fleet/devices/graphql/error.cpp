#include "fleet/devices/graphql/error.hpp"

namespace hub::fleet::devices::graphql::error {

api_errors::ApiError to_graphql(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound:
            return api_errors::coded("No such " + describe(*e.missing) + ".",
                                     api_errors::ErrorCode::NotFound);
        case Error::Kind::Validation:
            return api_errors::invalid(e.problems);
        case Error::Kind::Database:
            return api_errors::internal(e.database);
    }
    return api_errors::internal(e.database);
}

api_errors::ApiError to_graphql(const std::shared_ptr<const Error>& e) {
    return to_graphql(*e);
}

api_errors::ApiError internal(const checks::Error& e) {
    if (e.kind == checks::Error::Kind::Database) {
        return api_errors::internal(e.database);
    }
    return api_errors::internal(e);
}

}  // namespace hub::fleet::devices::graphql::error
