// The devices' stored site data on disk: owner-only folders and files, the
// record of the pins the data was made under, and the folder's removal.

#include "web_view/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#ifdef __linux__
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#endif

#include "process_log.hpp"

namespace pelko_desktop::web_view::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view target = "pelko_desktop::web_view::store";
constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

// A device id as the tabs write it: lower-case hexadecimal digits and
// hyphens, never a path of its own.
bool device_name(std::string_view device) {
    if (device.empty() || device.size() > 36) {
        return false;
    }
    for (const char c : device) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) {
            return false;
        }
    }
    return true;
}

// What the folder makes of new entries: the owner's rights alone, whatever
// the umask of the process that makes them. The engine's network process
// writes the cookies, the cache and the rest with its own umask, inherited
// from this program; a default ACL of the owner's rights holds for it as
// for any. Where the file system keeps no ACLs, the folders' own modes keep
// other users out and the mending at start sets the files' modes.
void new_entries_owner_only(const fs::path& folder) {
#ifdef __linux__
    struct {
        posix_acl_xattr_header header;
        posix_acl_xattr_entry entries[3];
    } acl{};
    acl.header.a_version = POSIX_ACL_XATTR_VERSION;
    const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
    acl.entries[0] = {ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE, none};
    acl.entries[1] = {ACL_GROUP_OBJ, 0, none};
    acl.entries[2] = {ACL_OTHER, 0, none};
    if (::setxattr(folder.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0 &&
        errno != EOPNOTSUPP) {
        process_log::warn(target, fmt::format("a web store folder keeps its default rights: {}",
                                              std::generic_category().message(errno)));
    }
#else
    (void)folder;
#endif
}

// A folder of this user's, not a link, that nobody else may reach, made
// when missing.
bool owner_only_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), folder_mode) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    if ((st.st_mode & 07777) != folder_mode && ::chmod(folder.c_str(), folder_mode) != 0) {
        return false;
    }
    new_entries_owner_only(folder);
    return true;
}

// The text written whole under another name, then moved into place.
bool write_whole(const fs::path& path, const std::string& text) {
    const fs::path next = path.string() + ".next";
    ::unlink(next.c_str());
    const int fd =
        ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(next.c_str(), path.c_str()) != 0) {
        ::unlink(next.c_str());
        return false;
    }
    return true;
}

// The record: one line per origin, the origin and its pin.
std::map<std::string, std::string> pins_of(const fs::path& folder) {
    std::map<std::string, std::string> pins;
    std::ifstream in(folder / pins_name);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos && space > 0 && space + 1 < line.size()) {
            pins[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return pins;
}

}  // namespace

std::optional<fs::path> prepare(const fs::path& web, std::string_view device) {
    if (!device_name(device)) {
        return std::nullopt;
    }
    const fs::path folder = web / device;
    if (!owner_only_folder(web) || !owner_only_folder(folder) ||
        !owner_only_folder(folder / "cache")) {
        process_log::warn(target,
                          "a device's site data stays in memory: its folder cannot be made "
                          "owner-only");
        return std::nullopt;
    }
    return folder;
}

void mend(const fs::path& web) {
    struct stat st {};
    if (::lstat(web.c_str(), &st) != 0) {
        return;
    }
    if (!owner_only_folder(web)) {
        process_log::warn(target, "the web store's folder is not this user's own; left as it is");
        return;
    }
    {
        std::ifstream in(web / forgotten_name);
        std::string device;
        while (std::getline(in, device)) {
            remove(web, device);
        }
    }
    ::unlink((web / forgotten_name).c_str());
    std::error_code ec;
    // Links are entries of their own, never followed.
    for (fs::recursive_directory_iterator it(web, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if ((st.st_mode & 07777) != folder_mode) {
                ::chmod(path.c_str(), folder_mode);
            }
            new_entries_owner_only(path);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != file_mode) {
            ::chmod(path.c_str(), file_mode);
        }
    }
    if (ec) {
        process_log::warn(
            target, fmt::format("the web store's modes were not all mended: {}", ec.message()));
    }
}

bool pinned_otherwise(const fs::path& folder, std::string_view origin, std::string_view pin) {
    const auto pins = pins_of(folder);
    const auto it = pins.find(std::string(origin));
    return it != pins.end() && it->second != pin;
}

bool record(const fs::path& folder, std::string_view origin, std::string_view pin) {
    auto pins = pins_of(folder);
    pins[std::string(origin)] = std::string(pin);
    std::string text;
    for (const auto& [o, p] : pins) {
        text += fmt::format("{} {}\n", o, p);
    }
    return write_whole(folder / pins_name, text);
}

bool remove(const fs::path& web, std::string_view device) {
    if (!device_name(device)) {
        return false;
    }
    std::error_code ec;
    fs::remove_all(web / device, ec);
    if (ec) {
        process_log::warn(target,
                          fmt::format("a device's site data was not removed: {}", ec.message()));
        return false;
    }
    return true;
}

bool forget(const fs::path& web, std::string_view device, bool in_use) {
    if (!device_name(device) || !owner_only_folder(web)) {
        return false;
    }
    std::string text;
    {
        std::ifstream in(web / forgotten_name);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    text += fmt::format("{}\n", device);
    if (!write_whole(web / forgotten_name, text)) {
        return false;
    }
    return in_use || remove(web, device);
}

}  // namespace pelko_desktop::web_view::store
