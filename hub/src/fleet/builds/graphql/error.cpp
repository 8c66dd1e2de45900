/*
 * Turns a builds error into the API error a caller sees. Errors a caller can act on keep their own
 * sentence or field list and their code; the others leave as an internal error wrapped around a
 * `Failure`, which keeps the original error and at most one cause beneath it. The remaining
 * helpers refuse a bad id as a field error and read the time from the schema's clock, where an
 * empty clock pointer is an internal error too.
 */
#include "fleet/builds/graphql/error.hpp"

#include <memory>
#include <utility>

#include "clock.hpp"

namespace hub::fleet::builds::graphql::error {

namespace {

constexpr std::string_view kBadId = "That id is not valid.";

// The database client's error behind a cause, when its wait was given up.
const pg::Error* given_up(const Error& e) {
    const pg::Error* db = nullptr;
    if (const auto* p = std::get_if<pg::Error>(&e.cause)) {
        db = p;
    } else if (const auto* a = std::get_if<access::error::Error>(&e.cause); a && a->given_up) {
        db = &*a->given_up;
    } else if (const auto* ev = std::get_if<events::Error>(&e.cause)) {
        db = &ev->database;
    }
    // The pointer leads into `e`, so it holds only while that error lives. A database error that
    // is not a cancelled wait gives null here, and `Failure` then takes its cause from `source`
    // instead.
    return db != nullptr && pg::is_cancelled(*db) ? db : nullptr;
}

// A builds error kept behind the internal error, with what caused it below:
// a wait given up as the database client's own error, so that the masking
// of responses tells the request's end from a failure by its kind.
class Failure final : public api_errors::Fault {
  public:
    // Both lookups read the member, because `e` has been moved from by then. The cancelled error
    // is copied into the cause; with neither a cancelled wait nor a source text, `cause_` stays
    // null and `cause()` returns null.
    explicit Failure(Error e) : error_(std::move(e)) {
        if (const pg::Error* cancelled = given_up(error_)) {
            cause_ = std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(*cancelled);
        } else if (auto text = source(error_)) {
            cause_ =
                std::make_shared<const api_errors::detail::Wrapped<std::string>>(std::move(*text));
        }
    }
    std::string display() const override { return builds::display(error_); }
    const Fault* cause() const override { return cause_.get(); }

  private:
    Error error_;
    std::shared_ptr<const Fault> cause_;
};

struct MissingMessage {
    std::string_view operator()(const BuildJobId&) const { return "No such build job."; }
    std::string_view operator()(const BuilderId&) const { return "No such builder."; }
};

}  // namespace

api_errors::ApiError to_graphql(Error e) {
    using K = Error::Kind;
    using api_errors::ErrorCode;
    switch (e.kind) {
        case K::NotFound:
            if (e.missing) {
                return api_errors::coded(std::visit(MissingMessage{}, e.missing->what),
                                         ErrorCode::NotFound);
            }
            // A NotFound error that does not say what is missing has no sentence to show, so it
            // ends as the internal error below.
            break;
        case K::Validation:
            return api_errors::invalid(e.fields);
        case K::Conflict:
            return api_errors::coded(e.text, ErrorCode::Conflict);
        case K::Forbidden:
            return api_errors::coded(e.text, ErrorCode::Forbidden);
        case K::Database:
        case K::Unreadable:
        case K::Access:
        case K::Events:
            break;
    }
    return api_errors::internal(Failure(std::move(e)));
}

api_errors::Result<BuildJobId> parse_id(std::string_view text, std::string_view field) {
    auto id = BuildJobId::parse(text);
    if (!id) {
        return std::unexpected(invalid_field(field, kBadId));
    }
    return *id;
}

api_errors::ApiError invalid_field(std::string_view field, std::string_view message) {
    return api_errors::invalid({api_errors::FieldError::make(field, message)});
}

api_errors::Result<Instant> now(const ::graphql::ResolveContext& context) {
    auto clock = api_errors::schema_dependency<clock::SharedClock>(context);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    const clock::SharedClock& shared = clock->get();
    if (!shared) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the shared clock is empty")));
    }
    return floor_now(*shared);
}

}  // namespace hub::fleet::builds::graphql::error
