#include "fleet/checks/error.hpp"

namespace hub::fleet::checks {

std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound: {
            const Missing& m = *e.missing;
            if (const DeviceId* d = std::get_if<DeviceId>(&m.what)) {
                return "device " + d->to_string() + " not found";
            }
            return "check " + std::get<CheckId>(m.what).to_string() + " not found";
        }
        case Error::Kind::Validation:
            return "input is not valid: " + api_errors::field_names(e.problems);
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::Devices:
            return "the devices of the check cannot be read";
        case Error::Kind::Maintenance:
            return "the maintenance windows cannot be read";
    }
    return {};
}

}  // namespace hub::fleet::checks
