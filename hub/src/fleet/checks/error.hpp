#pragma once

// The checks area's one error type; the standing reads of the device view
// carry the database, device list and maintenance window failures.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_errors.hpp"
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
    enum class Kind { NotFound, Validation, Database, Devices, Maintenance };
    Kind kind = Kind::Database;
    std::optional<Missing> missing;                 // NotFound
    std::vector<api_errors::FieldError> problems;   // Validation
    pg::Error database;                             // Database
    std::optional<devices::Error> devices;          // Devices
    std::optional<maintenance::Error> maintenance;  // Maintenance

    static Error of_database(pg::Error e) {
        Error out;
        out.database = std::move(e);
        return out;
    }
};

// "database error", "the devices of the check cannot be read", ...
std::string describe(const Error& e);

}  // namespace hub::fleet::checks
