/*
 * Turns the web interface values and errors into text and back. The two OpenIn spellings are fixed
 * here: the lower-case one is written to the database and read back through open_in_from_str, and
 * the upper-case one is the GraphQL name. Errors get two renderings, describe for plain text and
 * to_graphql for the API answer, and both pick the wording from the error's kind.
 */
#include "fleet/web_interfaces/model.hpp"

namespace hub::fleet::web_interfaces {

std::string_view stored(OpenIn v) {
    return v == OpenIn::SystemBrowser ? "system_browser" : "pelko_tab";
}

std::string_view graphql_name(OpenIn v) {
    return v == OpenIn::SystemBrowser ? "SYSTEM_BROWSER" : "PELKO_TAB";
}

// The inverse of stored(): the two must change together, or rows already written stop converting.
// The match is exact, so "PELKO_TAB" gives none.
std::optional<OpenIn> open_in_from_str(std::string_view stored) {
    if (stored == "pelko_tab") {
        return OpenIn::PelkoTab;
    }
    if (stored == "system_browser") {
        return OpenIn::SystemBrowser;
    }
    return std::nullopt;
}

std::string describe(const Missing& m) {
    struct Visit {
        std::string operator()(const WebInterfaceId& id) const {
            return "web interface " + id.to_string();
        }
        std::string operator()(const DeviceId& id) const { return "device " + id.to_string(); }
        std::string operator()(const CheckId& id) const { return "check " + id.to_string(); }
    };
    return std::visit(Visit{}, m.what);
}

// A NotFound error must carry its missing value, which is dereferenced without a test;
// Error::not_found sets both. The return after the switch is reached only by a kind outside the
// enumerators.
std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound:
            return describe(*e.missing) + " not found";
        case Error::Kind::Validation:
            return "input is not valid: " + api_errors::field_names(e.problems);
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::Unreadable:
            return "a stored web interface cannot be read";
        case Error::Kind::Checks:
            return "the checks cannot be read";
    }
    return "database error";
}

api_errors::ApiError to_graphql(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound: {
            // The holder of the id picks the sentence; the id itself is not put in the text.
            const auto& what = e.missing->what;
            const char* text = std::holds_alternative<WebInterfaceId>(what)
                                   ? "No such web interface."
                               : std::holds_alternative<DeviceId>(what) ? "No such device."
                                                                        : "No such HTTP check.";
            return api_errors::coded(text, api_errors::ErrorCode::NotFound);
        }
        case Error::Kind::Validation:
            return api_errors::invalid(e.problems);
        case Error::Kind::Database:
            return api_errors::internal(e.database);
        case Error::Kind::Unreadable:
        case Error::Kind::Checks:
            return api_errors::internal(e);
    }
    return api_errors::internal(e);
}

}  // namespace hub::fleet::web_interfaces
