#pragma once

#include <string>
#include <string_view>

namespace graphql::detail {

// Whether a built-in scalar's parse hook refused a value of the wrong kind.
bool is_wrong_kind(std::string_view reason);
// A string as a GraphQL string literal.
std::string print_string(std::string_view text);

}  // namespace graphql::detail
