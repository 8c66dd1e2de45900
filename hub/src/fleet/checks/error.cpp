/*
 * Turns a checks error into text in two layers: describe gives the sentence for the error's kind,
 * and source adds the detail of the failure beneath it, taken from the payload field that belongs
 * to that kind. Both switch on kind alone, so a payload set beside a different kind is ignored.
 */
#include "fleet/checks/error.hpp"

namespace hub::fleet::checks {

std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound: {
            // A NotFound error must carry its missing id, as not_found fills it in, because the
            // optional is dereferenced here without a test.
            const Missing& m = *e.missing;
            if (const DeviceId* d = std::get_if<DeviceId>(&m.what)) {
                return "device " + d->to_string() + " not found";
            }
            // The variant holds one of two id types, so what is not a device here is a check.
            return "check " + std::get<CheckId>(m.what).to_string() + " not found";
        }
        case Error::Kind::Validation:
            return "input is not valid: " + api_errors::field_names(e.problems);
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::Credentials:
            return "the check secrets cannot be used";
        case Error::Kind::Unreadable:
            return "the stored configuration of check " +
                   (e.unreadable ? e.unreadable->to_string() : std::string()) + " cannot be read";
        case Error::Kind::SecretsUnbound:
            return "the stored secrets do not match the check's address";
        case Error::Kind::SecretsForOtherHost:
            return "the stored SNMP secrets were entered for another device host";
        case Error::Kind::PushTokenTaken:
            return "the push token is already in use";
        case Error::Kind::Devices:
            return "the devices of the check cannot be read";
        case Error::Kind::Maintenance:
            return "the maintenance windows cannot be read";
        case Error::Kind::Random:
            return "the OS random source failed";
    }
    return {};
}

std::optional<std::string> source(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Database:
            // The database error is a plain member, not an optional, so it needs no presence test
            // like the kinds below.
            return pg::describe(e.database);
        case Error::Kind::Credentials:
            return e.credentials ? std::optional(credentials::display(*e.credentials))
                                 : std::nullopt;
        case Error::Kind::Devices:
            return e.devices ? std::optional(devices::describe(*e.devices)) : std::nullopt;
        case Error::Kind::Maintenance:
            return e.maintenance ? std::optional(maintenance::describe(*e.maintenance))
                                 : std::nullopt;
        case Error::Kind::Random:
            return e.random;
        default:
            return std::nullopt;
    }
}

}  // namespace hub::fleet::checks
