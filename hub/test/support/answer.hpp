#pragma once

// Reads of a GraphQL answer that do not throw: a table test whose case got
// an answer of another shape fails on that case, with the answer shown,
// instead of ending on an exception that names no case.

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace hub::test_support {

// The string at the JSON pointer, or a text naming what is there instead.
inline std::string text_at(const boost::json::value& answer, std::string_view pointer) {
    std::error_code ec;
    const boost::json::value* found = answer.find_pointer(pointer, ec);
    if (found == nullptr) {
        return "(nothing at " + std::string(pointer) + " in " + boost::json::serialize(answer) +
               ")";
    }
    if (!found->is_string()) {
        return "(not a string at " + std::string(pointer) + " in " +
               boost::json::serialize(answer) + ")";
    }
    return std::string(found->as_string());
}

// The value at the JSON pointer, or null when there is none.
inline const boost::json::value& value_at(const boost::json::value& answer,
                                          std::string_view pointer) {
    static const boost::json::value none;
    std::error_code ec;
    const boost::json::value* found = answer.find_pointer(pointer, ec);
    return found == nullptr ? none : *found;
}

}  // namespace hub::test_support
