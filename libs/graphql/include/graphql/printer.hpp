#pragma once

// GraphQL text from a syntax tree, in the usual layout (two-space indented
// selection sets, one definition per paragraph), for tests and logs.

#include <string>

#include "graphql/ast.hpp"

namespace graphql {

std::string print(const ast::Document& document);
std::string print(const ast::Value& value);
std::string print(const ast::Type& type);

}  // namespace graphql
