#pragma once

// Started with "--pelko-cli" as its first argument, the desktop executable
// becomes the carried `pelko` instead of the desktop application. This runs
// before anything else of the application exists.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelko_desktop::command_line::dispatch {

inline constexpr std::string_view flag = "--pelko-cli";

// Returns only when the process was not asked to act as the command line;
// otherwise the process becomes `pelko` beside the executable, or ends with
// exit status 127 and one line on standard error.
void run_if_asked(int argc, char** argv);

// The folder the command was typed in: OWD's value when it is an absolute
// path.
std::optional<std::filesystem::path> typed_in(std::optional<std::string_view> owd);

}  // namespace pelko_desktop::command_line::dispatch
