#pragma once

// The first line of a commit message, as commit titles and run heads show it.

#include <string>
#include <string_view>

namespace provider_github::live::detail {

// The message up to its first line feed, with one carriage return directly
// before that line feed dropped too; a message without a line feed whole.
inline std::string first_line(std::string_view message) {
    const auto end = message.find('\n');
    if (end == std::string_view::npos) {
        return std::string(message);
    }
    auto line = message.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return std::string(line);
}

}  // namespace provider_github::live::detail
