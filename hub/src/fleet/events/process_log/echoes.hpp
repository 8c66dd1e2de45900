#pragma once

// Errors that would echo a client's own argument values back are rewritten
// as a fixed refusal naming only the argument.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"

namespace hub::fleet::events::process_log::echoes {

inline constexpr std::string_view refusal_text = "An argument has the wrong type or shape.";

// (line, column) of an argument's value in the query text → its name; of a
// value nested in an input object literal → its dotted path
// ("credential.password"), a list's items taking the list's path.
using ArgumentMap = std::map<std::pair<unsigned, unsigned>, std::string>;

// Every field argument of the document's operations and fragments, with the
// values nested in them.
ArgumentMap arguments(const graphql::ast::Document& document);

// Variable name → the argument (or the dotted path inside one) where it is
// first used.
using VariableMap = std::map<std::string, std::string, std::less<>>;
VariableMap variable_arguments(const graphql::ast::Document& document);

// The argument behind an error about a variable's value ("Variable \"$n\" got
// invalid value ..."), which would quote the value back; none for others.
std::optional<std::string> variable_argument(const graphql::Error& error,
                                             const VariableMap* variables);

// The argument an input error is about, or none.
std::optional<std::string> coerced_argument(const graphql::Error& error,
                                            const ArgumentMap* arguments);

// Rewrites a validation error that quotes an argument value.
void hide_value(graphql::Error& error);

// The error becomes the refusal: code VALIDATION and one field entry.
void refuse(graphql::Error& error, std::string_view argument);

}  // namespace hub::fleet::events::process_log::echoes
