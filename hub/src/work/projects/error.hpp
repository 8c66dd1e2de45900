#pragma once

// The projects area's one error, and the extension gate every projects
// operation passes first.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <variant>

#include "api_errors.hpp"
#include "engine/sources/sources.hpp"
#include "graphql/execution.hpp"
#include "pg/error.hpp"

namespace hub::work::projects {

struct Error {
    struct Database {
        pg::Error error;
    };
    struct NoRepository {};
    struct NoResource {};
    struct AlreadyConfirmed {};
    struct Sync {
        engine::sources::Error error;
    };
    std::variant<Database, NoRepository, NoResource, AlreadyConfirmed, Sync> kind;

    static Error database(pg::Error e) { return Error{Database{std::move(e)}}; }

    // NOT_FOUND and CONFLICT with their sentences; INTERNAL with this error
    // as the cause for the database and sync failures.
    api_errors::ApiError into_graphql() const;
};

// "database error", "no repository has this ID", ...
std::string display(const Error& e);
// "Database(...)", "NoRepository", ...
std::string debug(const Error& e);
// The database client's error a Database failure holds.
const pg::Error* database_error(const Error& e);

// Nothing while the extension "projects" is on; else CONFLICT with
// "Projects is off. Set it on in Settings.". Reads the switches afresh.
boost::asio::awaitable<api_errors::Result<void>> on(const ::graphql::ResolveContext& context);

}  // namespace hub::work::projects
