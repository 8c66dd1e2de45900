#pragma once

// Where the command line keeps its settings.

#include <filesystem>
#include <optional>

namespace cli::environment {

// XDG_CONFIG_HOME/pelko when that is an absolute path, else HOME/.config/pelko,
// else none.
std::optional<std::filesystem::path> config_dir(
    const std::optional<std::filesystem::path>& xdg_config_home,
    const std::optional<std::filesystem::path>& home);

// config_dir of this process's environment; a variable set but empty counts
// as unset.
std::optional<std::filesystem::path> process_config_dir();

}  // namespace cli::environment
