#pragma once

// The launcher script an AppImage copy of the app places on the PATH: its
// text, how the AppImage's path is quoted in it, and how a file is known as
// such a launcher and its path read back. Texts only; no input or output.

#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::command_line::launcher {

inline constexpr std::string_view header =
    "# pelko launcher, written by the Pelko desktop application.";

// The ten-line script that runs `appimage` with "--pelko-cli", or nothing
// for a path the script cannot hold (not UTF-8, not absolute, or holding a
// control character).
std::optional<std::string> script(std::string_view appimage);

// The AppImage path a launcher script names, or nothing when `text` is no
// launcher script.
std::optional<std::string> appimage_of(std::string_view text);

// The text of one single-quoted shell word (runs of '...' and \'), or
// nothing when `word` is not of that form.
std::optional<std::string> unquoted(std::string_view word);

}  // namespace pelko_desktop::command_line::launcher
