#pragma once

// The one error of every build component: a missing job or builder, bad
// input, a refused change, a forbidden caller, and the internal faults of
// the database, stored rows, builder tokens and the event log. Each kind has
// one display text for the process log; clients see the texts of the API
// conversion.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/error.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/queue.hpp"
#include "fleet/events/events.hpp"
#include "pg/error.hpp"

namespace hub::fleet::builds {

// What was not found.
struct Missing {
    std::variant<BuildJobId, BuilderId> what;
};

// "build job <id>" or "builder <id>".
std::string describe(const Missing& missing);

struct Error {
    enum class Kind {
        NotFound,
        Validation,
        Conflict,
        Forbidden,
        Database,
        Unreadable,
        Access,
        Events,
    };
    Kind kind = Kind::Unreadable;
    std::optional<Missing> missing;              // NotFound
    std::vector<api_errors::FieldError> fields;  // Validation
    std::string text;                            // Conflict, Forbidden
    // The cause of Database, Access and Events, for the process log.
    std::variant<std::monostate, pg::Error, access::error::Error, events::Error> cause;

    static Error not_found(Missing missing);
    static Error validation(std::vector<api_errors::FieldError> fields);
    static Error conflict(std::string_view text);
    static Error forbidden(std::string_view text);
    static Error database(pg::Error e);
    static Error unreadable();
    static Error access(access::error::Error e);
    static Error events(events::Error e);
};

// "build job <id> not found", "input is not valid: version, commit",
// the sentence, "database error", "a stored build row cannot be read",
// "the builder token cannot be issued or revoked",
// "the event log cannot be written".
std::string display(const Error& e);
inline std::string describe(const Error& e) {
    return display(e);
}
// The word the background loops log: "builds" for the four kinds about the
// request, "database", "unreadable", "access", "events".
std::string_view fault(const Error& e);
// The cause's own text, for the process log; none for the first kinds.
std::optional<std::string> source(const Error& e);

// The error of a refused report: "This builder does not hold the job's
// lease." (Forbidden), "The lease ended; the job goes back to the queue."
// (Conflict), "A <from> build job cannot become <to>." (Conflict).
Error refused(const queue::Refusal& refusal);

}  // namespace hub::fleet::builds
