#pragma once

// How every agent body is read: one JSON value, nested at most 127 deep; a
// record is an object whose undefined keys are skipped (even when repeated)
// while a defined key given twice, a missing required one or a value of the
// wrong type fails the whole body; or an array of all its fields in their
// declared order. Why a body failed is never told to the agent.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace agent_core::wire::reader {

inline constexpr std::size_t kMaxDepth = 127;

// The body as one document; nothing when it is not JSON or nests too deep.
std::optional<json::Value> document(std::string_view body);

struct Field {
    std::string_view name;
    bool required = true;
};

// The value of each field in the order given: a required field's value as
// it stands, an optional one's or nullptr when it is missing or null.
// Nothing when the value is neither an object nor an array of exactly as
// many fields, or breaks the rules above.
std::optional<std::vector<const json::Value*>> record(const json::Value& value,
                                                      std::initializer_list<Field> fields);

std::optional<std::string> text(const json::Value& value);
std::optional<bool> boolean(const json::Value& value);
// An integer written without fraction or exponent, from 0 to `max`, read
// exactly from its text.
std::optional<std::uint64_t> integer(const json::Value& value, std::uint64_t max);
// Any number within the range of a double.
std::optional<double> number(const json::Value& value);
const json::Array* array(const json::Value& value);
// A word given as a string, or as an object whose only key is the word with
// a null value.
std::optional<std::string> word(const json::Value& value);

}  // namespace agent_core::wire::reader
