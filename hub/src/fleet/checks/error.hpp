#pragma once

// The checks area's one error type: what every check read, write, sealing
// step and recording returns, with one display text per kind.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/maintenance/model.hpp"
#include "ids.hpp"
#include "pg/error.hpp"

namespace hub::fleet::checks {

using ids::CheckId;
using ids::DeviceId;

struct Missing {
    std::variant<DeviceId, CheckId> what;
};

struct Error {
    enum class Kind {
        NotFound,
        Validation,
        Database,
        Credentials,
        Unreadable,
        SecretsUnbound,
        SecretsForOtherHost,
        PushTokenTaken,
        Devices,
        Maintenance,
        Random,
    };
    Kind kind = Kind::Database;
    std::optional<Missing> missing;                 // NotFound
    std::vector<api_errors::FieldError> problems;   // Validation
    pg::Error database;                             // Database
    std::optional<devices::Error> devices;          // Devices
    std::optional<maintenance::Error> maintenance;  // Maintenance
    std::optional<credentials::Error> credentials;  // Credentials
    std::optional<CheckId> unreadable;              // Unreadable
    std::optional<std::string> random;              // Random: the source's failure

    static Error of_database(pg::Error e) {
        Error out;
        out.database = std::move(e);
        return out;
    }
    static Error of(Kind k) {
        Error out;
        out.kind = k;
        return out;
    }
    static Error not_found(CheckId id) {
        Error out = of(Kind::NotFound);
        out.missing = Missing{id};
        return out;
    }
    static Error invalid(std::string_view field, std::string_view message) {
        Error out = of(Kind::Validation);
        out.problems.push_back(api_errors::FieldError::make(field, message));
        return out;
    }
    static Error of_credentials(credentials::Error e) {
        Error out = of(Kind::Credentials);
        out.credentials = std::move(e);
        return out;
    }
    static Error unreadable_config(CheckId id) {
        Error out = of(Kind::Unreadable);
        out.unreadable = id;
        return out;
    }
};

// "database error", "check {id} not found", "the push token is already in
// use", ...
std::string describe(const Error& e);

// The underlying failure's text for the process log, when there is one.
std::optional<std::string> source(const Error& e);

}  // namespace hub::fleet::checks
