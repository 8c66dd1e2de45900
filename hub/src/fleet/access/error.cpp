/*
 * Gives an access error its different faces: a sentence and a code for the client, a label and
 * cause for the process log, and a debug text. from_database first sorts a database failure into a
 * kind; into_graphql and log then work from that kind. The switches here each list the kinds on
 * their own, so a new kind has to be placed in every one of them, and its position in the enum
 * decides whether internal_kind counts it.
 */
#include "fleet/access/error.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "api_errors.hpp"
#include "fleet/access/sign_ins.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/repeats.hpp"
#include "graphql/cancelled.hpp"

namespace hub::fleet::access::error {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::access::error"};

// Stands in for the cause in the client's message; the cause itself travels only in the attached
// Fault.
constexpr std::string_view internal_sentence = "Something went wrong on the hub.";

// The switch has no default, so a compiler that checks enum switches can point out a kind left
// out. The return after it serves only values that are no enumerator.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Unauthenticated:
            return "Unauthenticated";
        case Kind::WrongCredentials:
            return "WrongCredentials";
        case Kind::ReadOnly:
            return "ReadOnly";
        case Kind::KindRefused:
            return "KindRefused";
        case Kind::OtherOrigin:
            return "OtherOrigin";
        case Kind::OutOfScope:
            return "OutOfScope";
        case Kind::NotPermitted:
            return "NotPermitted";
        case Kind::Validation:
            return "Validation";
        case Kind::SignInsCrowded:
            return "SignInsCrowded";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::Unreachable:
            return "Unreachable";
        case Kind::Database:
            return "Database";
        case Kind::Hash:
            return "Hash";
        case Kind::Task:
            return "Task";
        case Kind::Random:
            return "Random";
        case Kind::Unavailable:
            return "Unavailable";
        case Kind::TotpSecret:
            return "TotpSecret";
        case Kind::TotpSeal:
            return "TotpSeal";
    }
    return "Unavailable";
}

// The internal cause behind a GraphQL error: the label and the underlying
// failure, found by the internal-error masking and logged there.
class Fault final : public api_errors::Fault {
  public:
    Fault(std::string_view label, std::string source) : label_(label), source_(std::move(source)) {}
    // The doubled braces print as single ones: label "database" with source "timed out" gives
    // Fault { kind: "database", source: timed out }.
    std::string display() const override {
        if (source_.empty()) {
            return fmt::format("Fault {{ kind: \"{}\", source: None }}", label_);
        }
        return fmt::format("Fault {{ kind: \"{}\", source: {} }}", label_, source_);
    }

  private:
    std::string label_;
    std::string source_;
};

// A wait its task gave up, the database out of reach, or any other failure.
Kind database_kind(const pg::Error& error) {
    // Asked before the kind is looked at, so a wait that was given up is Cancelled even if its
    // error has a connection kind.
    if (pg::is_cancelled(error)) {
        return Kind::Cancelled;
    }
    switch (error.kind) {
        case pg::ErrorKind::Connect:
        case pg::ErrorKind::Io:
        case pg::ErrorKind::Closed:
        case pg::ErrorKind::PoolTimeout:
            return Kind::Unreachable;
        // Kinds not named above, including ones added later, count as Database.
        default:
            return Kind::Database;
    }
}

}  // namespace

Error Error::from_database(const pg::Error& error) {
    Error e = internal(database_kind(error), pg::describe(error));
    // Stored whatever the kind came out as; into_graphql reads it only for Cancelled.
    e.given_up = pg::given_up(error);
    return e;
}

std::string message(const Error& error) {
    switch (error.kind) {
        case Kind::Unauthenticated:
            return "Sign in to continue.";
        case Kind::WrongCredentials:
        // Shares the wrong-password sentence, so the client cannot tell the two apart. Only
        // TotpSecret is an internal kind, so only it gets a Fault and a line in the log.
        case Kind::TotpSecret:
            return "The username or password is wrong.";
        case Kind::ReadOnly:
            return "This token may only read.";
        case Kind::KindRefused:
            return "This token cannot do that. Sign in to the hub to do it.";
        case Kind::OtherOrigin:
            return "Sign in from the hub's own address.";
        case Kind::OutOfScope:
        // The sentence comes from the error itself, so these two kinds must be built with
        // out_of_scope or validation; Error::of would leave the message empty.
        case Kind::Validation:
            return error.sentence;
        case Kind::NotPermitted:
            return "This address is not in a permitted network.";
        case Kind::SignInsCrowded:
            return std::string(sign_ins::kText);
        case Kind::Cancelled:
            return std::string(graphql::kCancelled);
        case Kind::Unreachable:
            return "The hub cannot reach its database. Try again shortly.";
        case Kind::Database:
        case Kind::Hash:
        case Kind::Task:
        case Kind::Random:
        case Kind::Unavailable:
        case Kind::TotpSeal:
            return std::string(internal_sentence);
    }
    // Reached only by a value that is no enumerator.
    return std::string(internal_sentence);
}

std::string_view code(const Error& error) {
    using api_errors::ErrorCode;
    switch (error.kind) {
        case Kind::Unauthenticated:
        case Kind::WrongCredentials:
        case Kind::TotpSecret:
            return api_errors::text(ErrorCode::Unauthenticated);
        case Kind::ReadOnly:
        case Kind::KindRefused:
        case Kind::OtherOrigin:
        case Kind::OutOfScope:
        case Kind::NotPermitted:
            return api_errors::text(ErrorCode::Forbidden);
        case Kind::Validation:
            return api_errors::text(ErrorCode::Validation);
        // These three get the Unavailable code. Kind::Unavailable is not among them despite its
        // name: it falls to the default and answers Internal.
        case Kind::Unreachable:
        case Kind::SignInsCrowded:
        case Kind::Cancelled:
            return api_errors::text(ErrorCode::Unavailable);
        default:
            return api_errors::text(ErrorCode::Internal);
    }
}

// Each kind from Unreachable on needs a label here, since into_graphql and log pass them in. The
// views point at literals and stay valid after the call.
std::string_view fault_label(Kind kind) {
    switch (kind) {
        case Kind::Unreachable:
            return "database_unreachable";
        case Kind::Database:
            return "database";
        case Kind::Hash:
            return "password_hash";
        case Kind::Task:
            return "blocking_task";
        case Kind::Random:
            return "random_source";
        case Kind::Unavailable:
            return "missing_context";
        case Kind::TotpSecret:
            return "totp_secret";
        case Kind::TotpSeal:
            return "totp_seal";
        case Kind::Cancelled:
            return "cancelled";
        default:
            return {};
    }
}

std::string debug(const Error& error) {
    switch (error.kind) {
        case Kind::OutOfScope:
            // The {:?} form quotes and escapes the text, so a line break inside a sentence prints
            // as \n and the result stays on one line.
            return fmt::format("OutOfScope({:?})", error.sentence);
        case Kind::Validation:
            return fmt::format("Validation {{ field: {:?}, message: {:?} }}", error.field,
                               error.sentence);
        default:
            // Cancelled is named apart because it stands before Unreachable in the enum and so is
            // not an internal kind. With the cause "timed out", a Database error prints as
            // Database(timed out); without a cause, just as Database.
            if ((error.internal_kind() || error.kind == Kind::Cancelled) && !error.cause.empty()) {
                return fmt::format("{}({})", kind_name(error.kind), error.cause);
            }
            return std::string(kind_name(error.kind));
    }
}

graphql::Error Error::into_graphql() const {
    graphql::Error out;
    out.message = message(*this);
    out.extensions["code"] = code(*this);
    // The list holds one entry, since an Error has room for a single field and sentence.
    if (kind == Kind::Validation) {
        boost::json::array fields;
        fields.push_back(boost::json::object{{"field", field}, {"message", sentence}});
        out.extensions["fields"] = std::move(fields);
    }
    // The cause is attached as the source and kept out of the message and the extensions. A
    // TotpSecret error passes here too, though its message reads like an ordinary refusal.
    if (internal_kind()) {
        // given_up is tested as well because a Cancelled error made by Error::of has none; it then
        // goes out without a source.
        out.source = std::make_shared<const Fault>(fault_label(kind), cause);
    } else if (kind == Kind::Cancelled && given_up) {
        // The client library's own error as the cause: the masking of
        // responses tells the request's end from a failure by its kind.
        out.source = std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(*given_up);
    }
    return out;
}

// Location and path point at one field of a query, which an answer to the whole request does not
// have.
graphql::Error Error::into_response_error() const {
    graphql::Error out = into_graphql();
    out.locations.clear();
    out.path.clear();
    return out;
}

void Error::log() const {
    // Has to come before the internal_kind test, which is false for Cancelled and would return
    // without a line.
    if (kind == Kind::Cancelled) {
        // Its client went away or the request was cut off: the request's
        // end, and never one of a run of failures.
        logger.info("request cancelled", {{"domain", "access"}});
        return;
    }
    // Refusals such as a wrong password or a read-only token write nothing. For the rest, the line
    // below carries the fault label but not the cause.
    if (!internal_kind()) {
        return;
    }
    // Once per failed request during an outage: written as a run.
    events::process_log::repeats::failed(
        {events::process_log::Level::Error,
         std::string(logger.target),
         "access request failed",
         {{"domain", "access"}, {"fault", std::string(fault_label(kind))}}});
}

}  // namespace hub::fleet::access::error
