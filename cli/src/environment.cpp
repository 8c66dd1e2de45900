// Finding the configuration folder.

#include "environment.hpp"

#include <cstdlib>

namespace cli::environment {
namespace {

// Folds an empty value into an unset one, so that config_dir goes on to its next choice.
std::optional<std::filesystem::path> variable(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> config_dir(
    const std::optional<std::filesystem::path>& xdg_config_home,
    const std::optional<std::filesystem::path>& home) {
    // A relative value is passed over, not resolved against the working directory: "conf" with a
    // home of /home/ana gives /home/ana/.config/pelko. The home itself is not checked for being
    // absolute.
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->is_absolute()) {
        return *xdg_config_home / "pelko";
    }
    if (home && !home->empty()) {
        return *home / ".config" / "pelko";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> process_config_dir() {
    return config_dir(variable("XDG_CONFIG_HOME"), variable("HOME"));
}

}  // namespace cli::environment
