/*
 * Turns an error into text for people, built from its kind and offset alone; describe() takes its
 * wording from display().
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace json {

std::string_view display(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Syntax:
            return "the text is not valid JSON";
        case ErrorKind::Incomplete:
            return "the JSON text ends before its value does";
        case ErrorKind::TrailingData:
            return "the JSON text goes on after its value";
        case ErrorKind::DuplicateKey:
            return "the JSON text has the same key twice in one object";
        case ErrorKind::InvalidUtf8:
            return "the JSON text is not valid UTF-8";
        case ErrorKind::TooDeep:
            return "the JSON text nests arrays and objects too deeply";
        case ErrorKind::BufferFull:
            return "the JSON text does not fit its reserved buffer";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "JSON error";
}

std::string describe(const Error& e) {
    // A full buffer concerns writing, so there is no position in a read text to report.
    if (e.kind == ErrorKind::BufferFull) {
        return std::string(display(e.kind));
    }
    return fmt::format("{} (at byte {})", display(e.kind), e.offset);
}

}  // namespace json
