#pragma once

// The strict JSON reader: one RFC 8259 value and nothing else. Where common
// readers guess (the same key twice, bytes after the value, broken UTF-8, very
// deep nesting) this one refuses.

#include <cstddef>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// The deepest nesting of arrays and objects that is read; no real body of the
// system comes near it, and it keeps a hostile one from costing much.
inline constexpr std::size_t max_depth = 128;

// Reads the whole text as one JSON value, with white space around it allowed.
Result<Value> parse(std::string_view text);

// For readers that decide about repeated keys themselves (a body whose
// unknown members may repeat while its own may not): with `repeated_keys`,
// an object keeps every member as written, the same key possibly more than
// once, and `find` gives the first.
struct ReadOptions {
    std::size_t max_depth = json::max_depth;
    bool repeated_keys = false;
};
Result<Value> parse(std::string_view text, const ReadOptions& options);

// Boost's parser decodes a string's escapes through a buffer on its stack,
// which its return leaves holding the string's last part: a secret's, when
// the text held one. Called right after a parse, from the frame that called
// it, this clears the stack the parse used. `parse` does so itself; a
// reader that calls Boost's parser directly calls this after it.
void clear_parse_stack();

}  // namespace json
