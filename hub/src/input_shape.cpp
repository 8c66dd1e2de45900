/*
 * Turns single JSON values into integers, strings, booleans and enum positions, or into failure
 * texts for GraphQL input. A reader first tests the kind of the value: a wrong kind goes through
 * expected_type, a right kind with unacceptable content through parse_failure. Bad input is
 * returned inside std::expected, not thrown. Callers that know the enclosing type then pass the
 * failure through suffixed, so the context grows from the inside out.
 */
#include "input_shape.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace hub::input_shape {

namespace bj = boost::json;

std::string quote(std::string_view text) {
    return bj::serialize(bj::value(text));
}

Failure parse_failure(std::string_view type_name, std::string_view reason) {
    return Failure{.message = fmt::format("Failed to parse {}: {}", quote(type_name), reason)};
}

// Names what kind of value came, never the value: it may be a secret sent
// in the wrong place.
Failure expected_type(std::string_view type_name, const bj::value* value) {
    // Stands for both an absent value (a null pointer) and a JSON null, so neither case has to set
    // it.
    std::string_view found = "null";
    if (value != nullptr) {
        switch (value->kind()) {
            case bj::kind::null:
                break;
            case bj::kind::bool_:
                found = "a boolean";
                break;
            case bj::kind::int64:
            case bj::kind::uint64:
            case bj::kind::double_:
                found = "a number";
                break;
            case bj::kind::string:
                found = "a string";
                break;
            case bj::kind::array:
                found = "a list";
                break;
            case bj::kind::object:
                found = "an object";
                break;
        }
    }
    return Failure{.message =
                       fmt::format("Expected input type {}, found {}.", quote(type_name), found)};
}

Failure suffixed(Failure failure, std::string_view type_name) {
    std::string suffix = fmt::format(" (occurred while parsing {})", quote(type_name));
    // Compares just the end of the message: a failure that passes through A twice in a row names A
    // once, but one that passes through A, B and A again gets three suffixes.
    if (!failure.message.ends_with(suffix)) {
        failure.message += suffix;
    }
    return failure;
}

std::expected<std::int32_t, Failure> read_int(const bj::value& v) {
    constexpr std::string_view range = "Only integers from -2147483648 to 2147483647 are accepted.";
    if (v.is_int64()) {
        const auto i = v.get_int64();
        if (i >= std::numeric_limits<std::int32_t>::min() &&
            i <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(i);
        }
        return std::unexpected(parse_failure("Int", range));
    }
    // Boost.JSON parses an integer as uint64 when it is too large for int64, so such a value is
    // far outside the range.
    if (v.is_uint64()) {
        return std::unexpected(parse_failure("Int", range));
    }
    if (v.is_double()) {
        const double d = v.get_double();
        // Lets 3.0 through as 3, but refuses 2.5, infinities and NaN.
        if (!std::isfinite(d) || std::floor(d) != d) {
            return std::unexpected(parse_failure("Int", "Int cannot represent non-integer value"));
        }
        // Must come before the cast, which is undefined for a value out of range; 1e10 stops here.
        // Both limits are exact as doubles.
        if (d < std::numeric_limits<std::int32_t>::min() ||
            d > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(parse_failure("Int", range));
        }
        return static_cast<std::int32_t>(d);
    }
    return std::unexpected(expected_type("Int", &v));
}

std::expected<std::string, Failure> read_string(const bj::value& v) {
    if (!v.is_string()) {
        return std::unexpected(expected_type("String", &v));
    }
    return std::string(v.get_string());
}

std::expected<bool, Failure> read_bool(const bj::value& v) {
    if (!v.is_bool()) {
        return std::unexpected(expected_type("Boolean", &v));
    }
    return v.get_bool();
}

std::expected<std::size_t, Failure> read_enum(std::string_view type_name,
                                              std::span<const std::string_view> names,
                                              const bj::value& v) {
    if (!v.is_string()) {
        return std::unexpected(expected_type(type_name, &v));
    }
    const std::string_view text = v.get_string();
    // The match is exact and case-sensitive, and the index returned follows the order of `names`,
    // so callers depend on that order.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return i;
        }
    }
    return std::unexpected(parse_failure(
        type_name, fmt::format("Enumeration type does not contain value {}.", quote(text))));
}

}  // namespace hub::input_shape
