#pragma once

// The one error of the strict JSON reader and the bounded writer: why a text
// was refused, and where.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace json {

enum class ErrorKind {
    Syntax,        // not JSON: a stray character, a lone surrogate escape, ...
    Incomplete,    // the text ends inside its value, or holds none
    TrailingData,  // something other than white space after the value
    DuplicateKey,  // one object holds the same key twice
    InvalidUtf8,   // a byte sequence that is not UTF-8
    TooDeep,       // arrays and objects nested deeper than max_depth
    BufferFull,    // the bounded writer's buffer is too small for the document
};

struct Error {
    ErrorKind kind = ErrorKind::Syntax;
    std::size_t offset = 0;  // byte of the text where reading stopped

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The fixed text of a kind, e.g. "the JSON text has the same key twice in one
// object".
std::string_view display(ErrorKind kind);

// The text of the kind with the offset, e.g. "... (at byte 17)". Never quotes
// the document, which may hold secrets.
std::string describe(const Error& e);

}  // namespace json
