#pragma once

// Reading what an operator typed: white space cut from both ends by the
// Unicode definition, and length counted in characters, not bytes.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::fleet::maintenance::detail {

inline std::string_view trimmed(std::string_view entered) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(entered.data());
    const auto length = static_cast<std::int32_t>(entered.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        if (c < 0 || u_isUWhiteSpace(c) == 0) {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || u_isUWhiteSpace(c) == 0) {
            break;
        }
        end = prev;
    }
    return entered.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Unicode scalar values of a valid UTF-8 text.
inline std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace hub::fleet::maintenance::detail
