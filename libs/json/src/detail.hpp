#pragma once

// What the reader, the writers and the value share inside the library.

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace json {

struct NumberAccess {
    static Number make(std::string text, NumberKind kind) { return Number(std::move(text), kind); }
    static void wipe(Number& n);
};

struct ObjectAccess {
    static std::vector<Member>& members(Object& o) { return o.members_; }
};

namespace detail {

// The kind of a JSON number token, or nothing when the text is not exactly
// one (leading zeros, a bare point, a plus sign, ...).
std::optional<NumberKind> number_kind(std::string_view text);

// The kind of a token the parser has already checked.
inline NumberKind kind_of_token(std::string_view text) {
    for (char c : text) {
        if (c == 'e' || c == 'E') {
            return NumberKind::Exponent;
        }
    }
    return text.find('.') == std::string_view::npos ? NumberKind::Integer : NumberKind::Decimal;
}

inline void wipe_text(std::string& s) {
    // The allocation holds capacity() characters and the terminator.
    std::memset(s.data(), 0, s.capacity());
    s.clear();
}

}  // namespace detail
}  // namespace json
