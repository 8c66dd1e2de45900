#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace graphql::detail {

// Zeroes every string inside a value, spare capacity included: input values
// may hold secrets (a password, a key), sent as variables or written inline.
void wipe_strings(boost::json::value& v);
void wipe_strings(boost::json::object& o);
void wipe_strings(boost::json::array& a);

// Zeroes what a value under construction holds when it goes out of scope;
// once moved out, it holds nothing.
template <class Json>
struct WipedOnExit {
    Json& held;
    ~WipedOnExit() { wipe_strings(held); }
};

// "a string", "a list", "an object", ...: what an input value was, for
// messages that must not repeat the value itself.
std::string_view kind_of(const boost::json::value& v);

// Whether a built-in scalar's parse hook refused a value of the wrong kind.
bool is_wrong_kind(std::string_view reason);
// A string as a GraphQL string literal.
std::string print_string(std::string_view text);
// The parse hook of `Int` for an input marked wide: any 64-bit integer.
std::expected<boost::json::value, std::string> parse_wide_int(const boost::json::value& v);

}  // namespace graphql::detail
