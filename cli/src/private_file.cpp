// Private, atomic writes of a settings file.

#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace cli::private_file {
namespace {

// Saves a file by writing a temporary one in the same folder, syncing it and renaming it to the
// target name, so that name never leads to half-written content. save calls make_folders first,
// then write_all, and syncs the folder last. Errors come from errno, so last_error has to run
// before any cleanup call that could change it.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::string temporary_name() {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // sizeof counts the closing NUL: 62 letters and digits give 63, so the highest index picked is
    // 61.
    std::uniform_int_distribution<int> pick(0, sizeof letters - 2);
    std::string name = ".tmp-";
    for (int i = 0; i < 6; ++i) {
        name += letters[pick(random)];
    }
    return name;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<void, PrivateFileError> make_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // Walks up to the nearest path that exists: with only /a present, /a/b/c collects /a/b/c, then
    // /a/b. The reverse loop then creates parents first.
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            break;
        }
        missing.push_back(p);
        // The root is its own parent, so without this the walk would never end there.
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have created the folder since the stat.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(PrivateFileError{last_error()});
        }
        ::chmod(it->c_str(), 0700);  // whatever the umask took away
    }
    return {};
}

std::expected<void, PrivateFileError> save(const std::filesystem::path& folder,
                                           std::string_view name, std::string_view bytes,
                                           bool keep_existing) {
    if (auto made = make_folders(folder); !made) {
        return made;
    }
    std::filesystem::path temporary;
    int fd = -1;
    while (fd < 0) {
        temporary = folder / temporary_name();
        // O_EXCL refuses a name already taken; EEXIST then leads to another random name.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return std::unexpected(PrivateFileError{last_error()});
        }
    }
    auto fail = [&](std::error_code error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(PrivateFileError{error});
    };
    if (::fchmod(fd, 0600) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
        // The argument is evaluated before fail closes and unlinks, so the original errno is kept.
        return fail(last_error());
    }
    const std::filesystem::path target = folder / name;
    // With RENAME_NOREPLACE the existence check and the rename are one step; an existing target
    // stays untouched and save returns an error.
    const int renamed = keep_existing ? ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD,
                                                    target.c_str(), RENAME_NOREPLACE)
                                      : ::rename(temporary.c_str(), target.c_str());
    if (renamed != 0) {
        return fail(last_error());
    }
    ::close(fd);
    // Syncing the folder makes the rename itself durable. An error from here on is reported with
    // the new file already in place.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return std::unexpected(PrivateFileError{last_error()});
    }
    const bool synced = ::fsync(dir) == 0;
    const std::error_code error = synced ? std::error_code{} : last_error();
    ::close(dir);
    if (!synced) {
        return std::unexpected(PrivateFileError{error});
    }
    return {};
}

}  // namespace cli::private_file
