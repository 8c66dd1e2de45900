#pragma once

// Items joined for a sentence: "a, b and c", or with "or".

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>

namespace cli {

template <class Range, class Key>
std::string listed(const Range& items, Key key, std::string_view last) {
    std::string out;
    const std::size_t n = std::size(items);
    std::size_t i = 0;
    for (const auto& item : items) {
        if (i > 0) {
            out += i + 1 == n ? fmt::format(" {} ", last) : std::string(", ");
        }
        out += key(item);
        ++i;
    }
    return out;
}

}  // namespace cli
