// The devices' stored site data on disk: a folder for each origin of each
// device, owner-only folders and files, the record of the pin each origin's
// data was made under, an earlier version's store settled, and the
// folders' removal.

#include "web_view/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#endif

#include "own_files.hpp"
#include "process_log.hpp"

namespace pelko_desktop::web_view::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view target = "pelko_desktop::web_view::store";
constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;
// Far more than a record of pins holds; nothing past it is read.
constexpr std::size_t longest_record = 65536;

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

// The app's data folder that holds web/: this user's, no link, and that
// nobody else may write, so that no one else can put anything in web/'s
// place. The store makes no data folder of its own.
bool in_own_data(const fs::path& web) {
    struct stat st {};
    return ::lstat(web.parent_path().c_str(), &st) == 0 &&
           own_files::folder(web.parent_path()).has_value();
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

// The record: one line per origin, the origin and its pin. Read without
// following a link: nothing but the record of this folder decides.
std::map<std::string, std::string> pins_of(const fs::path& folder) {
    std::map<std::string, std::string> pins;
    const fs::path path = folder / pins_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return pins;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n = 0;
         text.size() < longest_record && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        const auto space = line.find(' ');
        if (space != std::string_view::npos && space > 0 && space + 1 < line.size()) {
            pins[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
        }
        at = end + 1;
    }
    return pins;
}

// A name folder_name gives.
bool origin_folder_name(std::string_view name) {
    if (name.size() != 2 * SHA256_DIGEST_LENGTH) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A folder of this user's, not a link.
bool own_folder(const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// An earlier version kept one store for all of a device's origins, its
// cookies, cache and the rest beside the record of their pins. A store that
// one origin alone was recorded for (the only other tabs that wrote into it
// were plain ones, which hold no pin) becomes that origin's, under the pin
// it was made under: the device's pages stay signed in. One made for several
// origins is cleared, since each of their servers may hold what another set;
// and so is one recorded for none, as no origin of it can be told.
void settle_earlier(const fs::path& device) {
    std::vector<std::string> earlier;
    std::error_code ec;
    for (fs::directory_iterator it(device, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!origin_folder_name(name)) {
            earlier.push_back(std::move(name));
        }
    }
    if (ec || earlier.empty()) {
        return;
    }
    const auto pins = pins_of(device);
    bool moved = false;
    if (pins.size() == 1) {
        const auto& [origin, pin] = *pins.begin();
        const fs::path to = device / folder_name(origin);
        struct stat st {};
        // A folder of the origin's already there is the newer store: it
        // stays as it is.
        if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT && owner_only_folder(to)) {
            moved = true;
            for (const auto& name : earlier) {
                // A link is moved as a link, never followed.
                moved = moved && ::rename((device / name).c_str(), (to / name).c_str()) == 0;
            }
            moved = moved && record(to, origin, pin);
            if (!moved) {
                fs::remove_all(to, ec);
            }
        }
    }
    for (const auto& name : earlier) {
        fs::remove_all(device / name, ec);
    }
    if (moved) {
        process_log::info(target, "a device's site data is now kept for its one origin");
    } else {
        process_log::info(target,
                          "a device's site data was cleared: it was not kept for one origin");
    }
}

}  // namespace

std::string folder_name(std::string_view origin) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(origin.data()), origin.size(), digest);
    std::string name;
    for (const unsigned char b : digest) {
        name += fmt::format("{:02x}", b);
    }
    return name;
}

std::optional<fs::path> prepare(const fs::path& web, std::string_view device,
                                std::string_view origin) {
    if (!device_name(device)) {
        return std::nullopt;
    }
    const fs::path folder = web / device / folder_name(origin);
    if (!in_own_data(web) || !owner_only_folder(web) || !owner_only_folder(web / device) ||
        !owner_only_folder(folder) || !owner_only_folder(folder / "cache")) {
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
    if (!in_own_data(web) || !owner_only_folder(web)) {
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
    for (fs::directory_iterator it(web, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& device = it->path();
        if (device_name(device.filename().string()) && own_folder(device)) {
            settle_earlier(device);
        }
    }
    ec.clear();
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
    return it == pins.end() || it->second != pin;
}

bool record(const fs::path& folder, std::string_view origin, std::string_view pin) {
    return write_whole(folder / pins_name, fmt::format("{} {}\n", origin, pin));
}

bool clear(const fs::path& web, std::string_view device, std::string_view origin) {
    if (!device_name(device)) {
        return false;
    }
    std::error_code ec;
    fs::remove_all(web / device / folder_name(origin), ec);
    if (ec) {
        process_log::warn(target,
                          fmt::format("an origin's site data was not removed: {}", ec.message()));
        return false;
    }
    return true;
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
    if (!device_name(device) || !in_own_data(web) || !owner_only_folder(web)) {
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
