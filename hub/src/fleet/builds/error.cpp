/*
 * Builds each kind of build error, filling the fields that kind uses, and turns errors into texts
 * for the process log. display() and fault() go by `kind`, while source() goes by the cause the
 * variant holds, so an error put together by hand must set both alike. refused() maps the queue's
 * refusals onto the forbidden and conflict kinds.
 */
#include "fleet/builds/error.hpp"

#include <fmt/format.h>

namespace hub::fleet::builds {

namespace {

constexpr std::string_view kNotHolder = "This builder does not hold the job's lease.";
constexpr std::string_view kLeaseEnded = "The lease ended; the job goes back to the queue.";

// std::visit needs an overload here for every alternative of Missing::what; a new alternative
// without one does not compile.
struct MissingText {
    std::string operator()(const BuildJobId& id) const {
        return fmt::format("build job {}", id.to_string());
    }
    std::string operator()(const BuilderId& id) const {
        return fmt::format("builder {}", id.to_string());
    }
};

Error with_text(Error::Kind kind, std::string_view text) {
    Error e;
    e.kind = kind;
    e.text = std::string(text);
    return e;
}

// The variant picks its alternative from the type of `cause`, which is how source() can later find
// it with get_if.
template <class Cause>
Error with_cause(Error::Kind kind, Cause cause) {
    Error e;
    e.kind = kind;
    e.cause = std::move(cause);
    return e;
}

}  // namespace

std::string describe(const Missing& missing) {
    return std::visit(MissingText{}, missing.what);
}

Error Error::not_found(Missing missing) {
    Error e;
    e.kind = Kind::NotFound;
    e.missing = std::move(missing);
    return e;
}

Error Error::validation(std::vector<api_errors::FieldError> fields) {
    Error e;
    e.kind = Kind::Validation;
    e.fields = std::move(fields);
    return e;
}

Error Error::conflict(std::string_view text) {
    return with_text(Kind::Conflict, text);
}

Error Error::forbidden(std::string_view text) {
    return with_text(Kind::Forbidden, text);
}

Error Error::database(pg::Error cause) {
    return with_cause(Kind::Database, std::move(cause));
}

// Relies on Unreadable being the default kind of Error; another default there would change what
// this returns.
Error Error::unreadable() {
    return Error{};
}

Error Error::access(access::error::Error cause) {
    return with_cause(Kind::Access, std::move(cause));
}

Error Error::events(events::Error cause) {
    return with_cause(Kind::Events, std::move(cause));
}

std::string display(const Error& e) {
    using K = Error::Kind;
    switch (e.kind) {
        case K::NotFound:
            // Error::not_found sets `missing`; a NotFound error made without it still gets a plain
            // text.
            return e.missing ? describe(*e.missing) + " not found" : std::string("not found");
        case K::Validation:
            return "input is not valid: " + api_errors::field_names(e.fields);
        case K::Conflict:
        case K::Forbidden:
            return e.text;
        case K::Database:
            return "database error";
        case K::Unreadable:
            return "a stored build row cannot be read";
        case K::Access:
            return "the builder token cannot be issued or revoked";
        case K::Events:
            return "the event log cannot be written";
    }
    // Reached only by a value outside the enum, which then reads like Unreadable.
    return "a stored build row cannot be read";
}

std::string_view fault(const Error& e) {
    using K = Error::Kind;
    switch (e.kind) {
        case K::NotFound:
        case K::Validation:
        case K::Conflict:
        case K::Forbidden:
            return "builds";
        case K::Database:
            return "database";
        case K::Unreadable:
            return "unreadable";
        case K::Access:
            return "access";
        case K::Events:
            return "events";
    }
    return "unreadable";
}

std::optional<std::string> source(const Error& e) {
    if (const auto* db = std::get_if<pg::Error>(&e.cause)) {
        return pg::describe(*db);
    }
    if (const auto* a = std::get_if<access::error::Error>(&e.cause)) {
        return access::error::debug(*a);
    }
    // An events error carries a database error inside, so the text joins both, the event log's own
    // first.
    if (const auto* ev = std::get_if<events::Error>(&e.cause)) {
        return events::display(*ev) + ": " + pg::describe(ev->database);
    }
    return std::nullopt;
}

Error refused(const queue::Refusal& refusal) {
    if (std::holds_alternative<queue::NotHolder>(refusal)) {
        return Error::forbidden(kNotHolder);
    }
    if (std::holds_alternative<queue::LeaseEnded>(refusal)) {
        return Error::conflict(kLeaseEnded);
    }
    // std::get throws if the refusal holds some other alternative, so a new kind of refusal needs
    // its own test above this line.
    const auto& move = std::get<queue::NotAllowed>(refusal);
    return Error::conflict(
        fmt::format("A {} build job cannot become {}.", stored(move.from), stored(move.to)));
}

}  // namespace hub::fleet::builds
