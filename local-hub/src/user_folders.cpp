// This user's folders from HOME and the XDG variables.

#include "user_folders.hpp"

#include <cstdlib>

namespace pelko::user_folders {

// Works out where this user's files live from environment values alone, without touching the disk.
// of_this_user reads through whatever Lookup it is given, process_environment supplies the real
// one, and application_data builds on the resulting Folders.
Lookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

std::string_view display(Error error) {
    switch (error) {
        case Error::NoHome:
            break;
    }
    return "HOME is not set to an absolute path";
}

std::expected<Folders, Error> of_this_user(const Lookup& lookup) {
    const auto home = lookup("HOME");
    // The empty check must precede front(), which is undefined on an empty string.
    if (!home || home->empty() || home->front() != '/') {
        return std::unexpected(Error::NoHome);
    }
    Folders folders;
    // Normalises the text only: "/home/a/../b" becomes "/home/b", and symbolic links are not
    // resolved.
    folders.home = std::filesystem::path(*home).lexically_normal();
    // A relative XDG_DATA_HOME is to be ignored, as the base directory
    // rules say.
    const auto data = lookup("XDG_DATA_HOME");
    if (data && !data->empty() && data->front() == '/') {
        folders.data = std::filesystem::path(*data).lexically_normal();
    } else {
        folders.data = folders.home / ".local" / "share";
    }
    folders.config = folders.home / ".config";
    return folders;
}

std::filesystem::path application_data(const Folders& folders) {
    return folders.data / "pelko";
}

}  // namespace pelko::user_folders
