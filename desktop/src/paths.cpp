// The desktop's folders from the user folders the launcher reads too.

#include "paths.hpp"

#include "user_folders.hpp"

namespace pelko_desktop::paths {

// Both lookups give nothing when the user's folders cannot be determined, and otherwise a path
// that is computed but neither created nor checked here.
std::optional<std::filesystem::path> data() {
    auto folders = pelko::user_folders::of_this_user(pelko::user_folders::process_environment());
    if (!folders) {
        return std::nullopt;
    }
    return pelko::user_folders::application_data(*folders);
}

std::optional<std::filesystem::path> config() {
    const auto lookup = pelko::user_folders::process_environment();
    auto folders = pelko::user_folders::of_this_user(lookup);
    if (!folders) {
        return std::nullopt;
    }
    const auto xdg = lookup("XDG_CONFIG_HOME");
    // An empty or relative value is ignored, and the config folder found for the user serves
    // instead. Normalising is purely textual: "/a/./b/../c" becomes "/a/c".
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg).lexically_normal() / "app.pelko.desktop";
    }
    return folders->config / "app.pelko.desktop";
}

}  // namespace pelko_desktop::paths
