// The link's folders below the application data folder: the device folder,
// the next one a join builds and the old one a swap sets aside, and the
// port file inside the device folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "link/link.hpp"
#include "own_files.hpp"

namespace pelko_desktop::link {
namespace {

constexpr const char* port_file = "pelko-port";
constexpr std::size_t port_read_most = 16;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// lstat: 0 and the mode, or the errno.
int status_of(const fs::path& path, mode_t& mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    mode = st.st_mode;
    return 0;
}

std::error_code move_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace

LinkFolders LinkFolders::below(const fs::path& data) {
    const fs::path folder = data / "link";
    return {folder / "device", folder / "device.next", folder / "device.old"};
}

std::error_code remove_folder(const fs::path& path) {
    mode_t mode = 0;
    if (const int e = status_of(path, mode); e == ENOENT) {
        return {};
    } else if (e != 0) {
        return {e, std::generic_category()};
    }
    std::error_code error;
    if (S_ISDIR(mode)) {
        // remove_all does not follow links inside the folder.
        fs::remove_all(path, error);
    } else {
        fs::remove(path, error);
    }
    return error;
}

std::error_code LinkFolders::prepare_next() const {
    const fs::path parent = device.parent_path();
    if (parent.empty() || parent == device) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Each missing folder on the way is made owner-only.
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
        mode_t mode = 0;
        if (status_of(p, mode) != ENOENT) {
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return last_error();
        }
    }
    // The link's folder and the data folder above it are this user's own,
    // no link, and nobody else may put anything in them.
    if (auto at = own_files::folder(parent.parent_path(), parent.filename()); !at) {
        return at.error();
    }
    return remove_folder(next);
}

std::error_code LinkFolders::recover() const {
    mode_t mode = 0;
    if (status_of(device, mode) != ENOENT) {
        return {};
    }
    if (status_of(old, mode) != 0 || !S_ISDIR(mode)) {
        return {};
    }
    return move_entry(old, device);
}

std::error_code LinkFolders::take_next() const {
    if (auto e = recover()) {
        return e;
    }
    if (auto e = remove_folder(old)) {
        return e;
    }
    bool had_device = true;
    if (auto e = move_entry(device, old)) {
        if (e != std::errc::no_such_file_or_directory) {
            return e;
        }
        had_device = false;
    }
    auto moved = move_entry(next, device);
    if (!moved) {
        return {};
    }
    if (!had_device) {
        return moved;
    }
    if (auto back = move_entry(old, device)) {
        return back;
    }
    return moved;
}

std::error_code write_port(const fs::path& folder, std::uint16_t port) {
    const fs::path path = folder / port_file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return last_error();
    }
    const std::string text = std::to_string(port) + "\n";
    std::error_code error;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = last_error();
        if (!error) {
            error = std::make_error_code(std::errc::io_error);
        }
    } else if (::fsync(fd) != 0) {
        error = last_error();
    }
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    return error;
}

std::optional<std::uint16_t> read_port(const fs::path& folder) {
    const fs::path path = folder / port_file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[port_read_most];
    std::size_t got = 0;
    bool failed = false;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    std::string_view text(buffer, got);
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace pelko_desktop::link
