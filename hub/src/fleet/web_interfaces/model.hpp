#pragma once

// The web addresses an operator keeps for a device, where a client opens
// them, the certificate accepted for one, the suggestions drawn from HTTP
// checks, and the area's error.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fingerprint.hpp"
#include "fleet/checks/error.hpp"
#include "ids.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"

namespace hub::fleet::web_interfaces {

using ids::CheckId;
using ids::DeviceId;
using ids::WebInterfaceId;
using Instant = pg::Timestamp;

enum class OpenIn { PelkoTab, SystemBrowser };
std::string_view stored(OpenIn v);
std::string_view graphql_name(OpenIn v);
std::optional<OpenIn> open_in_from_str(std::string_view stored);

struct Pin {
    fingerprint::CertificateFingerprint fingerprint;
    Instant accepted_at{};
};

struct WebInterface {
    WebInterfaceId id;
    DeviceId device;
    std::string label;
    std::string url;  // as stored: trimmed, never normalised
    OpenIn open_in = OpenIn::PelkoTab;
    std::optional<Pin> pin;
};

// What the create and update operations hand the rules: a missing or blank
// label means the URL's host.
struct WebInterfaceInput {
    std::string url;
    std::optional<std::string> label;
    OpenIn open_in = OpenIn::PelkoTab;
};

// An input the rules accepted, ready to be stored.
struct NewInterface {
    std::string label;  // trimmed, 1 to 100 characters
    std::string url;    // trimmed, as typed
    OpenIn open_in = OpenIn::PelkoTab;
};

// An HTTP check offered as an interface.
struct Suggestion {
    CheckId check;
    std::string url;    // the check's URL, trimmed
    std::string label;  // the URL's host, at most 100 characters
};

struct Missing {
    std::variant<WebInterfaceId, DeviceId, CheckId> what;
};

// "web interface <id>", "device <id>", "check <id>".
std::string describe(const Missing& m);

struct Error {
    enum class Kind { NotFound, Validation, Database, Unreadable, Checks };
    Kind kind = Kind::Database;
    std::optional<Missing> missing;                // NotFound
    std::vector<api_errors::FieldError> problems;  // Validation
    pg::Error database;                            // Database
    std::optional<checks::Error> checks;           // Checks

    static Error of_database(pg::Error e) {
        Error out;
        out.database = std::move(e);
        return out;
    }
    static Error not_found(Missing m) {
        Error out;
        out.kind = Kind::NotFound;
        out.missing = std::move(m);
        return out;
    }
    static Error invalid(std::vector<api_errors::FieldError> problems) {
        Error out;
        out.kind = Kind::Validation;
        out.problems = std::move(problems);
        return out;
    }
    static Error unreadable() {
        Error out;
        out.kind = Kind::Unreadable;
        return out;
    }
    static Error of_checks(checks::Error e) {
        Error out;
        out.kind = Kind::Checks;
        out.checks = std::move(e);
        return out;
    }
};

// "database error", "a stored web interface cannot be read", "the checks
// cannot be read", ...
std::string describe(const Error& e);

// INTERNAL for the database, unreadable and checks failures, the cause
// going only to the process log.
api_errors::ApiError to_graphql(const Error& e);

}  // namespace hub::fleet::web_interfaces
