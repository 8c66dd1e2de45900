#pragma once

// This user's folders as the desktop programs find them: the home folder,
// the folder for application data and the one for configuration. The
// launcher and the desktop application share it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::user_folders {

// Reads one environment variable: its value, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment.
Lookup process_environment();

struct Folders {
    std::filesystem::path home;
    // Where programs keep their data: XDG_DATA_HOME when it is an absolute
    // path, else HOME/.local/share.
    std::filesystem::path data;
    // Where systemd looks for this user's units: HOME/.config.
    std::filesystem::path config;
};

enum class Error {
    NoHome,  // HOME unset, empty or relative
};

std::string_view display(Error error);

std::expected<Folders, Error> of_this_user(const Lookup& lookup);

// The product's own folder inside the data folder ("pelko").
std::filesystem::path application_data(const Folders& folders);

}  // namespace pelko::user_folders
