/*
 * Links an error to the argument it is about, so that the error can be rewritten without the value
 * the client sent. Two walks over a parsed document build the indexes, one from source position to
 * argument path and one from variable name to argument path. The lookups then search these with an
 * error's location or message, and an argument found there is what the caller hands to the
 * rewrite, which overwrites message and extensions.
 */
#include "fleet/events/process_log/echoes.hpp"

#include <boost/json.hpp>

namespace hub::fleet::events::process_log::echoes {

namespace {

namespace ast = graphql::ast;

// The value and every value nested in it, each by its dotted path (a list's
// items by the list's own), so that an error about a value deep inside a
// literal names where it sits instead of quoting it.
void record_value(const ast::Value& value, const std::string& path, ArgumentMap& out) {
    // For credential: {password: 5} the object is stored as "credential" and the 5 as
    // "credential.password". A position already present keeps its first path.
    out.emplace(std::pair{value.location.line, value.location.column}, path);
    for (const auto& field : value.fields) {
        record_value(field.value, path + "." + std::string(field.name), out);
    }
    for (const auto& item : value.list) {
        // No index is added: ids: [1, 2] stores the list and both items as "ids".
        record_value(item, path, out);
    }
}

// A path starts at the argument's name, without the field's, so the id arguments of two fields
// both read "id" and differ only by position.
void walk(const ast::SelectionSet& set, ArgumentMap& out) {
    for (const auto& selection : set.selections) {
        if (const auto* field = std::get_if<ast::Field>(&selection)) {
            for (const auto& arg : field->arguments) {
                record_value(arg.value, std::string(arg.name), out);
            }
            walk(field->selection_set, out);
        } else if (const auto* inline_fragment = std::get_if<ast::InlineFragment>(&selection)) {
            walk(inline_fragment->selection_set, out);
        }
        // Fragment spreads are not followed: fragments are walked on their own.
    }
}

// Every variable used in the value, by the dotted path where it stands.
void record_variables(const ast::Value& value, const std::string& path, VariableMap& out) {
    if (value.is_variable()) {
        // emplace keeps the first use and ignores later ones. A variable holds no nested values,
        // so the walk can stop here.
        out.emplace(std::string(value.text), path);
        return;
    }
    for (const auto& field : value.fields) {
        record_variables(field.value, path + "." + std::string(field.name), out);
    }
    for (const auto& item : value.list) {
        record_variables(item, path, out);
    }
}

void walk_variables(const ast::SelectionSet& set, VariableMap& out) {
    for (const auto& selection : set.selections) {
        if (const auto* field = std::get_if<ast::Field>(&selection)) {
            // Arguments come before the nested selections, so in a(x: $v) { b(y: $v) } the
            // variable v maps to "x".
            for (const auto& arg : field->arguments) {
                record_variables(arg.value, std::string(arg.name), out);
            }
            walk_variables(field->selection_set, out);
        } else if (const auto* inline_fragment = std::get_if<ast::InlineFragment>(&selection)) {
            walk_variables(inline_fragment->selection_set, out);
        }
    }
}

// The size test guards the index: a message that ends right after the beginning has no quote to
// look at and gives false.
bool starts_with_quoted(std::string_view message, std::string_view beginning) {
    return message.starts_with(beginning) && message.size() > beginning.size() &&
           message[beginning.size()] == '"';
}

}  // namespace

ArgumentMap arguments(const graphql::ast::Document& document) {
    ArgumentMap out;
    // Each fragment is walked once as a definition, however often it is spread, since its values
    // have one position in the text.
    for (const auto& definition : document.definitions()) {
        if (const auto* op = std::get_if<ast::OperationDefinition>(&definition)) {
            walk(op->selection_set, out);
        } else if (const auto* fragment = std::get_if<ast::FragmentDefinition>(&definition)) {
            walk(fragment->selection_set, out);
        }
    }
    return out;
}

VariableMap variable_arguments(const graphql::ast::Document& document) {
    VariableMap out;
    // Definitions are taken in document order, so a variable used in an operation and in a
    // fragment gets its path from whichever stands first.
    for (const auto& definition : document.definitions()) {
        if (const auto* op = std::get_if<ast::OperationDefinition>(&definition)) {
            walk_variables(op->selection_set, out);
        } else if (const auto* fragment = std::get_if<ast::FragmentDefinition>(&definition)) {
            walk_variables(fragment->selection_set, out);
        }
    }
    return out;
}

std::optional<std::string> variable_argument(const graphql::Error& error,
                                             const VariableMap* variables) {
    std::string_view message = error.message;
    constexpr std::string_view opening = "Variable \"$";
    if (!message.starts_with(opening)) {
        return std::nullopt;
    }
    // For a message starting Variable "$n" got invalid value, rest begins at n, close is 1 and the
    // name is "n".
    auto rest = message.substr(opening.size());
    auto close = rest.find('"');
    if (close == std::string_view::npos ||
        !rest.substr(close).starts_with("\" got invalid value")) {
        return std::nullopt;
    }
    auto name = rest.substr(0, close);
    if (variables) {
        // A variable missing from the map, or a call without a map, falls back to the variable's
        // own name. The result is an own string, so it survives the rewriting of the message it
        // was cut from.
        if (auto it = variables->find(name); it != variables->end()) {
            return it->second;
        }
    }
    return std::string(name);
}

std::optional<std::string> coerced_argument(const graphql::Error& error,
                                            const ArgumentMap* arguments) {
    // With a map only the error's first location counts, and it must equal the start of a recorded
    // value; the wording is not consulted.
    if (arguments) {
        if (error.locations.empty()) {
            return std::nullopt;
        }
        auto it = arguments->find({error.locations.front().line, error.locations.front().column});
        if (it == arguments->end()) {
            return std::nullopt;
        }
        return it->second;
    }
    if (starts_with_quoted(error.message, "Expected input type ") ||
        starts_with_quoted(error.message, "Failed to parse ")) {
        // Without a map the wording can show that an input was refused but not which one: the
        // result is present but empty, which callers must tell apart from nullopt.
        return std::string();
    }
    return std::nullopt;
}

void hide_value(graphql::Error& error) {
    std::string name;
    for (std::string_view beginning :
         {"Invalid value for argument ", "Invalid default value for argument: "}) {
        std::string_view message = error.message;
        if (!message.starts_with(beginning)) {
            continue;
        }
        message.remove_prefix(beginning.size());
        if (message.starts_with('"')) {
            auto close = message.find('"', 1);
            if (close != std::string_view::npos) {
                // After the beginning is cut off, "age" with its quotes has its closing quote at
                // 4, so three characters from 1 are taken. They are copied because refuse
                // overwrites the message.
                name = std::string(message.substr(1, close - 1));
            }
        }
        break;
    }
    // Reached in every case: without a matching beginning or a closed quote the error is still
    // refused, with an empty name.
    refuse(error, name);
}

void refuse(graphql::Error& error, std::string_view argument) {
    // The message is replaced before argument is read, so argument must not be a view into
    // error.message. Extensions are replaced whole and earlier entries are lost; path, locations
    // and source stay.
    error.message = std::string(refusal_text);
    boost::json::object field;
    field["field"] = argument;
    field["message"] = refusal_text;
    boost::json::object extensions;
    extensions["code"] = "VALIDATION";
    extensions["fields"] = boost::json::array{std::move(field)};
    error.extensions = std::move(extensions);
}

}  // namespace hub::fleet::events::process_log::echoes
