#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace graphql::detail {

// Whether a built-in scalar's parse hook refused a value of the wrong kind.
bool is_wrong_kind(std::string_view reason);
// A string as a GraphQL string literal.
std::string print_string(std::string_view text);
// The parse hook of `Int` for an input marked wide: any 64-bit integer.
std::expected<boost::json::value, std::string> parse_wide_int(const boost::json::value& v);

}  // namespace graphql::detail
