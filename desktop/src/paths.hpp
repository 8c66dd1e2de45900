#pragma once

// The desktop's own folders on Linux: D, the application's data folder
// ($XDG_DATA_HOME/pelko or ~/.local/share/pelko, shared with the local hub
// launcher), and its configuration folder ($XDG_CONFIG_HOME/app.pelko.desktop).

#include <filesystem>
#include <optional>

namespace pelko_desktop::paths {

std::optional<std::filesystem::path> data();
std::optional<std::filesystem::path> config();

// The program that opens a folder or an address for the user.
inline constexpr const char* opener = "/usr/bin/xdg-open";

}  // namespace pelko_desktop::paths
