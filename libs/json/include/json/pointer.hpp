#pragma once

// JSON Pointer (RFC 6901): "/a/0/b~1c" names the member "b/c" of the first
// element of the member "a"; the empty pointer names the whole document.

#include <string_view>

#include "json/value.hpp"

namespace json {

// Whether the text is a pointer: empty, or starting with "/", with every "~"
// followed by "0" or "1".
bool is_pointer(std::string_view text);

// The value the pointer names, or nullptr when there is none (a missing key,
// an index past the end or "-", an index with a leading zero, a step into a
// string or number) or when the text is not a pointer.
const Value* find(const Value& document, std::string_view pointer);

}  // namespace json
