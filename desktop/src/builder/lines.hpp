#pragma once

// One output stream of a step split into text lines: a line ends at a line
// feed, loses one carriage return before it, is read as UTF-8 with bad
// sequences replaced, and is cut at 4096 bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_desktop::builder {

inline constexpr std::size_t line_limit = 4096;
inline constexpr std::string_view cut_suffix = " [line cut]";

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decoded(std::string_view bytes);

struct Lines {
    std::string partial;
    bool cut = false;

    // The lines these bytes complete, in order.
    std::vector<std::string> push(std::string_view bytes);
    // The unterminated last line at the end of the stream, if any.
    std::vector<std::string> end();
};

}  // namespace pelko_desktop::builder
